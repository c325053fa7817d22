// The library commands of the page: the list of known libraries with what
// each holds, the report of the current library, and the descriptor model
// switches of the current library. Each runs as one job on the blocking
// pool (the dispatcher runs task bodies there).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/desktop/state/model_status.h"

namespace morvane::desktop {

class CommandBodies;

// The busy timeout of the list's read-only catalogue connections.
inline constexpr int kLibraryListBusyTimeoutMs = 5000;

// One library as the library switcher shows it.
struct LibraryListItem {
  std::string path;
  std::string name;
  bool isCurrent = false;
  bool isDefault = false;
  bool available = false;  // the catalogue file is a regular file
  std::int64_t lastOpenedMs = 0;
  // Both set or both absent.
  std::optional<std::int64_t> files;
  std::optional<std::int64_t> sources;

  bool operator==(const LibraryListItem&) const = default;
};

// The registry's libraries plus the default and the current library when it
// lacks them, each probed on disk (catalogues opened read-only, never
// created), current first, then most recently opened, then by name without
// case. Writes nothing.
std::vector<LibraryListItem> list_libraries(const AppState& state);
nlohmann::ordered_json library_list_json(const std::vector<LibraryListItem>& items);

// The current library's figures with the model status under "models".
std::expected<nlohmann::ordered_json, std::string> library_report(AppState& state);

// Loads the models with the two switches, stores the switches in the
// current library, then installs the models. Refused while a job runs; any
// failure leaves the installed models as they were.
std::expected<ModelStatus, std::string> set_model_options(AppState& state, bool sscd, bool dino);

// Library changes. Each takes the library gate's change lock for its whole
// run ("Another library change is running." while another holds it), and
// does everything that can fail before the registry is saved: a failure
// leaves the previous library current and registered. `path` is used as
// the page sent it; `name` is trimmed, blank meaning none.
std::expected<LibraryLocation, std::string> switch_library(AppState& state, const std::string& path);
std::expected<LibraryLocation, std::string> attach_library(AppState& state, const std::string& path,
                                                           const std::optional<std::string>& name);
// A failed activation removes only what this call created: the catalogue
// files, and the thumbnails and previews folders and the library folder
// when they did not exist before.
std::expected<LibraryLocation, std::string> create_library(AppState& state, const std::string& path,
                                                           const std::optional<std::string>& name);

// Where a library for the picked folder would go, and what is there now.
struct LocationPlan {
  std::string dir;
  bool createsSubfolder = false;
  bool hasLibrary = false;
  std::optional<std::int64_t> existingFiles;  // present photos and videos
  bool isCurrent = false;

  bool operator==(const LocationPlan&) const = default;
};
std::expected<LocationPlan, std::string> plan_library_location(const AppState& state, const std::string& path);
nlohmann::ordered_json location_plan_json(const LocationPlan& plan);

// "use" makes the library in `path` current (a new one when there is none);
// "move" runs the journaled move of the current library into `path`, with
// the library held exclusively until the switch.
std::expected<LibraryLocation, std::string> set_library_location(AppState& state, const std::string& path,
                                                                 const std::string& mode);

void add_library_bodies(CommandBodies& bodies);

}  // namespace morvane::desktop
