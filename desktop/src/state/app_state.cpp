// The application's state and the operations that change the current
// library as a whole.
#include "morvane/desktop/state/app_state.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "morvane/base/text/utf8.h"
#include "morvane/desktop/library/console_database.h"
#include "morvane/desktop/library/library_registry.h"
#include "morvane/desktop/library/library_settings.h"

namespace morvane::desktop {

namespace fs = std::filesystem;

namespace {

// Keeps models_ non-null, so readers such as model_status can dereference the handle without a
// check.
std::shared_ptr<catalog::DescriptorModels> or_empty(std::shared_ptr<catalog::DescriptorModels> models) {
  return models ? std::move(models) : std::make_shared<catalog::DescriptorModels>();
}

// The trimmed name, or nothing when none was typed.
std::optional<std::string> typed_name(const std::optional<std::string>& name) {
  // For example, "  Photos " gives "Photos", while an empty or all-whitespace name gives nullopt,
  // so no name row is stored.
  if (!name) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_whitespace(*name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// When the init has no env lookup, the process environment is used. A null models handle becomes
// an empty set.
AppState::AppState(AppStateInit init)
    : data_dir(std::move(init.data_dir)),
      default_library_dir(std::move(init.default_library_dir)),
      model_dirs(std::move(init.model_dirs)),
      fallback_from(std::move(init.fallback_from)),
      exiftool(std::move(init.exiftool)),
      media_pool(std::move(init.media_pool)),
      locked_by_env(init.locked_by_env),
      env(init.env ? std::move(init.env) : base::process_env()),
      use_sscd(init.use_sscd),
      use_dino(init.use_dino),
      library_paths_(std::move(init.library_paths)),
      models_(or_empty(std::move(init.models))) {}

// Returns a copy made under the shared lock, so the caller keeps a consistent set of paths after
// the lock is released.
LibraryPaths read_library_paths(const AppState& state) {
  std::shared_lock lock(state.library_lock_);
  return state.library_paths_;
}

void set_library_paths(AppState& state, LibraryPaths paths) {
  std::unique_lock lock(state.library_lock_);
  state.library_paths_ = std::move(paths);
}

std::shared_ptr<catalog::DescriptorModels> read_model_handles(const AppState& state) {
  std::shared_lock lock(state.model_lock_);
  return state.models_;
}

// The handle is swapped under the exclusive lock. Readers that already copied the old handle keep
// those sessions alive until they drop it.
void set_model_handles(AppState& state, std::shared_ptr<catalog::DescriptorModels> models, bool use_sscd,
                       bool use_dino) {
  std::shared_ptr<catalog::DescriptorModels> old;
  {
    std::unique_lock lock(state.model_lock_);
    old = std::exchange(state.models_, or_empty(std::move(models)));
  }
  // The old sessions are released here, outside the lock, when this was
  // their last handle.
  old.reset();
  state.use_sscd.store(use_sscd);
  state.use_dino.store(use_dino);
}

// True while any of the duplicate, import or rules slots holds a claim. activate_library refuses
// to switch libraries while this holds.
bool job_running(const AppState& state) {
  return state.duplicate_job.filled() || state.import_job.filled() || state.rules_job.filled();
}

std::expected<LibraryConnection, std::string> open_library_db(AppState& state) {
  return open_library_db(state.gate(), read_library_paths(state));
}

// Reads the switches without storing anything and without the legacy settings used at start. A
// missing or unreadable sscd row leaves the value ModelSwitches starts with. For DINO, only a row
// equal to "1" turns it on; otherwise MORVANE_DINOHASH decides, so a row "0" with the variable set
// to "1" still gives use_dino true.
ModelSwitches read_model_switches(catalog::Database& library, const base::EnvLookup& env) {
  ModelSwitches switches;
  if (auto sscd = get_library_setting(library, kUseSscdKey); sscd && *sscd) switches.use_sscd = **sscd == "1";
  auto dino = get_library_setting(library, kUseDinoKey);
  if (dino && *dino && **dino == "1") {
    switches.use_dino = true;
  } else {
    const auto variable = env("MORVANE_DINOHASH");
    switches.use_dino = variable && *variable == "1";
  }
  return switches;
}

std::shared_ptr<catalog::DescriptorModels> load_models(const std::vector<fs::path>& model_dirs,
                                                       ModelSwitches switches) {
  return std::make_shared<catalog::DescriptorModels>(
      catalog::load_descriptor_models(model_dirs, switches.use_sscd, switches.use_dino));
}

// The connection lives only inside this block, so it is closed before the models are loaded.
std::expected<void, std::string> load_model_options(AppState& state) {
  ModelSwitches switches;
  {
    auto library = open_library_db(state);
    if (!library) return std::unexpected(library.error());
    switches = read_model_switches(library->db, state.env);
  }
  // Loading reads model files: no connection and no lock is held meanwhile.
  set_model_handles(state, load_models(state.model_dirs, switches), switches.use_sscd, switches.use_dino);
  return {};
}

// Clears what belongs to the previous library: the open result, the compare session and the opened
// files.
void reset_library_state(AppState& state) {
  state.open_result.clear();
  state.compare_session.clear();
  state.opened_files.clear();
}

// isDefault compares the current folder with the default folder by their path text. scanRunning
// reflects job_running at the moment of the call.
LibraryLocation library_location(const AppState& state) {
  const fs::path folder = read_library_paths(state).folder;
  LibraryLocation location;
  location.libraryDir = path_text(folder);
  location.defaultDir = path_text(state.default_library_dir);
  location.isDefault = path_texts_equal(folder, state.default_library_dir);
  location.lockedByEnv = state.locked_by_env;
  location.settingsFile = path_text(state.data_dir / kConsoleDatabaseName);
  if (state.fallback_from) location.fallbackFrom = path_text(*state.fallback_from);
  location.scanRunning = job_running(state);
  return location;
}

// ordered_json keeps the keys in this order. fallbackFrom is null unless the start fell back to
// the default folder.
nlohmann::ordered_json library_location_json(const LibraryLocation& location) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["libraryDir"] = location.libraryDir;
  out["defaultDir"] = location.defaultDir;
  out["isDefault"] = location.isDefault;
  out["lockedByEnv"] = location.lockedByEnv;
  out["settingsFile"] = location.settingsFile;
  out["fallbackFrom"] = location.fallbackFrom ? nlohmann::ordered_json(*location.fallbackFrom) : nullptr;
  out["scanRunning"] = location.scanRunning;
  return out;
}

// Does all the work that can fail without touching the state. It opens and prepares the target
// catalog, stores a typed name, and reads the switches, then loads the models after the connection
// has closed.
std::expected<PreparedLibrarySwitch, std::string> prepare_library_switch(const AppState& state,
                                                                         const LibraryPaths& paths,
                                                                         const std::optional<std::string>& name) {
  PreparedLibrarySwitch prepared;
  prepared.paths = paths;
  {
    // The new library is not current yet, so it is opened directly: the
    // gate guards the current library only.
    auto library = catalog::open_database(paths.database);
    if (!library) return std::unexpected(library.error().to_string());
    if (auto ready = catalog::prepare_catalog(*library); !ready) return std::unexpected(ready.error().to_string());
    if (auto typed = typed_name(name)) {
      if (auto stored = set_library_setting(*library, kLibraryNameKey, *typed); !stored) {
        return std::unexpected(stored.error().to_string());
      }
    }
    prepared.switches = read_model_switches(*library, state.env);
  }
  prepared.models = load_models(state.model_dirs, prepared.switches);
  return prepared;
}

// Cannot fail. The paths are set first, then the models and switches, and finally the per-library
// state is cleared.
void apply_library_switch(AppState& state, PreparedLibrarySwitch prepared) noexcept {
  set_library_paths(state, std::move(prepared.paths));
  set_model_handles(state, std::move(prepared.models), prepared.switches.use_sscd, prepared.switches.use_dino);
  reset_library_state(state);
}

// Builds two-phase hooks for a library move. prepare_switch stores its result in an optional
// shared by both lambdas, and apply_switch applies and empties it; without a successful prepare,
// apply does nothing. state is captured by reference and must outlive the hooks.
MoveHooks library_move_hooks(AppState& state) {
  auto prepared = std::make_shared<std::optional<PreparedLibrarySwitch>>();
  MoveHooks hooks;
  hooks.prepare_switch = [&state, prepared](const LibraryPaths& target) -> std::expected<void, std::string> {
    auto ready = prepare_library_switch(state, target, std::nullopt);
    if (!ready) return std::unexpected(ready.error());
    *prepared = std::move(*ready);
    return {};
  };
  hooks.apply_switch = [&state, prepared](const LibraryPaths&) {
    if (*prepared) apply_library_switch(state, std::move(**prepared));
    prepared->reset();
  };
  return hooks;
}

// The default folder clears libraryDir instead of storing it, and desktop_setup opens the default
// folder when libraryDir is absent.
catalog::CatalogResult<void> record_active_library(const fs::path& data_dir, const fs::path& default_library_dir,
                                                   const fs::path& folder, const std::optional<std::string>& name) {
  Settings settings = load_library_settings(data_dir);
  remember_library(settings.libraries, path_text(folder), name);
  if (path_texts_equal(folder, default_library_dir)) {
    settings.libraryDir.reset();
  } else {
    settings.libraryDir = path_text(folder);
  }
  return save_library_settings(data_dir, settings);
}

// The ChangeLock is taken as proof that the caller holds the change lock. Settings are saved
// before the switch is applied, so a failed save leaves the current library as it was and drops
// the prepared models.
std::expected<LibraryLocation, std::string> activate_library(AppState& state, const LibraryGate::ChangeLock&,
                                                             const LibraryPaths& paths,
                                                             const std::optional<std::string>& name) {
  if (state.locked_by_env) return std::unexpected(std::string(kLibraryFixedByEnvText));
  if (job_running(state)) return std::unexpected(std::string(kJobRunningText));

  auto prepared = prepare_library_switch(state, paths, name);
  if (!prepared) return std::unexpected(prepared.error());
  if (auto saved = record_active_library(state.data_dir, state.default_library_dir, paths.folder, name); !saved) {
    return std::unexpected(std::string(kCouldNotSaveSettingsPrefix) + saved.error().to_string());
  }
  apply_library_switch(state, std::move(*prepared));
  return library_location(state);
}

}  // namespace morvane::desktop
