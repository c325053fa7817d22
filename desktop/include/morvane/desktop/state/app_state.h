// The application's state: the one long-lived piece of working state that
// the set-up hook builds, hands to the state store, and every command, the
// media handler and the background tasks share for the rest of the run.
//
// It holds where things are (data folder, current library, ExifTool, model
// folders), the media pool, the loaded descriptor models, the library gate,
// the job slots and the working values of the current library (the open
// duplicate result, the compare session, the files opened from other
// computers). It holds no database connection: whoever needs the current
// library opens it for one call with open_library_db.
//
// Locks: the library paths and the model handle each sit behind a
// read/write lock; every working value and every job slot has its own lock;
// use_sscd and use_dino are atomic. A lock is held only to copy, replace,
// take out or flag a value, never while a file, a database, a window or a
// child process is used, and no operation holds two of them at once.
//
// Changing the current library happens in two halves. The preparation does
// everything that can fail (open the new library, store its name, load its
// model options into models not yet installed); the caller then commits the
// change in the registry (or a move commits it); the switch that follows
// cannot fail (paths, models, switches, working values emptied). A failure
// therefore leaves the previous library current, registered and with its
// working values intact.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/base/process/env.h"
#include "morvane/catalog/duplicates/dup_records.h"
#include "morvane/catalog/inference/descriptor_models.h"
#include "morvane/catalog/tools/tool_location.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/library/library_gate.h"
#include "morvane/desktop/library/library_move.h"
#include "morvane/desktop/state/guarded_value.h"
#include "morvane/desktop/state/job_slot.h"

namespace morvane::desktop {

class MediaPool;

inline constexpr std::string_view kLibraryFixedByEnvText =
    "The library is fixed by the MORVANE_DATA_DIR environment variable.";
inline constexpr std::string_view kJobRunningText =
    "A duplicate search, import or reference rules job is running. Wait for it to finish or cancel it first.";
inline constexpr std::string_view kCouldNotSaveSettingsPrefix = "could not save settings: ";

// The library_settings keys of the two model switches and the name.
inline constexpr std::string_view kUseSscdKey = "use_sscd";
inline constexpr std::string_view kUseDinoKey = "use_dino";
inline constexpr std::string_view kLibraryNameKey = "name";

// One mark of the remote scan progress command: when and what it saw.
struct ProgressMark {
  std::chrono::steady_clock::time_point at;
  std::string text;
};

// What the set-up hook builds the state from.
struct AppStateInit {
  std::filesystem::path data_dir;
  std::filesystem::path default_library_dir;
  std::vector<std::filesystem::path> model_dirs;
  std::optional<std::filesystem::path> fallback_from;
  std::optional<catalog::ExifToolCommand> exiftool;
  std::shared_ptr<MediaPool> media_pool;
  bool locked_by_env = false;
  LibraryPaths library_paths;
  // Never null once built: an empty set of models when none was loaded.
  std::shared_ptr<catalog::DescriptorModels> models;
  bool use_sscd = true;
  bool use_dino = false;
  // Where MORVANE_DINOHASH is read when the model options are loaded again.
  base::EnvLookup env = base::process_env();
};

class AppState {
 public:
  // A default state (no library, no models) serves tests of the command
  // plumbing; the program's state always comes from the set-up hook.
  explicit AppState(AppStateInit init = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Set once at start, read freely afterwards.
  const std::filesystem::path data_dir;
  const std::filesystem::path default_library_dir;
  const std::vector<std::filesystem::path> model_dirs;
  // The recorded library that failed to open at start, when the default one
  // was opened in its place; it describes this run and never changes.
  const std::optional<std::filesystem::path> fallback_from;
  const std::optional<catalog::ExifToolCommand> exiftool;
  const std::shared_ptr<MediaPool> media_pool;
  const bool locked_by_env;
  const base::EnvLookup env;

  // Whether the SSCD and DINO-hash descriptors are on for the current
  // library: the switches the current models were loaded with.
  std::atomic<bool> use_sscd;
  std::atomic<bool> use_dino;

  // The three job slots; a library change is refused while one is filled.
  JobSlot duplicate_job;
  JobSlot import_job;
  JobSlot rules_job;

  // Working values of the current library, emptied by a library change.
  GuardedValue<std::optional<catalog::DupResult>> open_result;
  GuardedValue<std::optional<nlohmann::json>> compare_session;
  // Catalogued file id -> the local copy made to open a file of another computer.
  GuardedValue<std::map<std::int64_t, std::filesystem::path>> opened_files;
  // Kept across library changes: remote scan progress per agent folder.
  GuardedValue<std::map<std::string, ProgressMark>> progress_marks;

  // The gate of the current library: every open_library_db connection holds
  // it shared; library changes take its change lock; a move holds it
  // exclusively.
  LibraryGate& gate() const { return gate_; }

 private:
  friend LibraryPaths read_library_paths(const AppState& state);
  friend void set_library_paths(AppState& state, LibraryPaths paths);
  friend std::shared_ptr<catalog::DescriptorModels> read_model_handles(const AppState& state);
  friend void set_model_handles(AppState& state, std::shared_ptr<catalog::DescriptorModels> models, bool use_sscd,
                                bool use_dino);

  mutable LibraryGate gate_;
  mutable std::shared_mutex library_lock_;
  LibraryPaths library_paths_;
  mutable std::shared_mutex model_lock_;
  std::shared_ptr<catalog::DescriptorModels> models_;
};

// A copy of the current library's four paths.
LibraryPaths read_library_paths(const AppState& state);
// Replaces all four paths at once.
void set_library_paths(AppState& state, LibraryPaths paths);

// Another handle of the current models (never null).
std::shared_ptr<catalog::DescriptorModels> read_model_handles(const AppState& state);
// Installs the models (a null handle installs an empty set), then stores the
// two switches. The old models go when their last handle does.
void set_model_handles(AppState& state, std::shared_ptr<catalog::DescriptorModels> models, bool use_sscd,
                       bool use_dino);

// True while any job slot is filled (a cancelled job counts until it has
// emptied its slot).
bool job_running(const AppState& state);

// A new connection to the current library's catalogue (catalogue set-up
// applied), holding the library gate shared until it is destroyed. Fails
// with "The library is being changed." during a move, or with the catalogue
// error's display text.
std::expected<LibraryConnection, std::string> open_library_db(AppState& state);

// The two switches as a library stores them. use_sscd: "1" on, another
// value off, no row or a failed read on. use_dino: "1" on; anything else
// (another value, no row, a failed read) falls back to MORVANE_DINOHASH
// being exactly "1".
struct ModelSwitches {
  bool use_sscd = true;
  bool use_dino = false;

  bool operator==(const ModelSwitches&) const = default;
};
ModelSwitches read_model_switches(catalog::Database& library, const base::EnvLookup& env);

// Loads the models from the model folders with the switches, as a new handle.
std::shared_ptr<catalog::DescriptorModels> load_models(const std::vector<std::filesystem::path>& model_dirs,
                                                       ModelSwitches switches);

// Reads the current library's switches, loads the models with them and
// installs both. Fails only when the library cannot be opened.
std::expected<void, std::string> load_model_options(AppState& state);

// Empties the open result, the compare session and the opened files, each
// under its own lock in turn. Job slots, progress marks and models stay.
void reset_library_state(AppState& state);

// Where the current library lives, as the library commands answer it.
struct LibraryLocation {
  std::string libraryDir;
  std::string defaultDir;
  bool isDefault = false;
  bool lockedByEnv = false;
  std::string settingsFile;
  std::optional<std::string> fallbackFrom;
  bool scanRunning = false;

  bool operator==(const LibraryLocation&) const = default;
};

LibraryLocation library_location(const AppState& state);
// The JSON object: libraryDir, defaultDir, isDefault, lockedByEnv,
// settingsFile, fallbackFrom (null when none), scanRunning, in this order.
nlohmann::ordered_json library_location_json(const LibraryLocation& location);

// Everything a library change needs that could fail, done before anything
// changes: the new library opened (directly, not through the gate) with the
// catalogue set-up, its name stored, its switches read and its models
// loaded, not yet installed.
struct PreparedLibrarySwitch {
  LibraryPaths paths;
  std::shared_ptr<catalog::DescriptorModels> models;
  ModelSwitches switches;
};

// `name` is what the user typed: trimmed of white space; blank or absent
// stores no name. Errors are the page's text.
std::expected<PreparedLibrarySwitch, std::string> prepare_library_switch(const AppState& state,
                                                                         const LibraryPaths& paths,
                                                                         const std::optional<std::string>& name);

// Makes a prepared library current: paths, models and switches, then the
// working values emptied. Cannot fail; call it only after the change is
// committed (registry saved, or a move's commit).
void apply_library_switch(AppState& state, PreparedLibrarySwitch prepared) noexcept;

// The hooks a move of the current library runs around its commit: the
// preparation of the moved library before it (a failure undoes the move),
// the switch to it after.
MoveHooks library_move_hooks(AppState& state);

// Makes the library at `paths` (already located and opened once by the
// calling command) the current one and records it in the registry, under
// `name` when one is given. The caller holds the gate's change lock.
// Refused while MORVANE_DATA_DIR fixes the library or a job runs; any
// failure leaves the previous library current and registered.
std::expected<LibraryLocation, std::string> activate_library(AppState& state, const LibraryGate::ChangeLock& change,
                                                             const LibraryPaths& paths,
                                                             const std::optional<std::string>& name);

// Records the library as opened now (under `name`, keeping the recorded one
// when blank) and as the active one: libraryDir absent for the default
// folder. Creates the data folder when needed; writes all or nothing.
catalog::CatalogResult<void> record_active_library(const std::filesystem::path& data_dir,
                                                   const std::filesystem::path& default_library_dir,
                                                   const std::filesystem::path& folder,
                                                   const std::optional<std::string>& name);

}  // namespace morvane::desktop
