// The desktop's set-up hook: run once on the command thread before the
// first command is answered. In one pass it finishes a library move that a
// crash cut short, settles the current library (MORVANE_DATA_DIR, else the
// registry's, else the default one in the data folder, falling back to the
// default when a recorded library cannot be prepared), remembers it in the
// registry, starts the media pool, finds ExifTool and the descriptor models,
// settles the library's model switches, builds the application's state and
// hands it to the state store, and resets the paired agents' session
// counters.
//
// It reports on the program's streams, one flushed line each: "library: ",
// "exiftool: " and "models: " on standard output, "warning: " lines on
// standard error. An error ends the start ("Failed to setup app: " and the
// text).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/base/process/env.h"
#include "morvane/catalog/database/catalog_error.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/program/app_handle.h"
#include "morvane/desktop/program/run_desktop.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

inline constexpr std::string_view kExifToolMissingWarning = "warning: exiftool not found; metadata extraction disabled";
inline constexpr std::string_view kNotAvailableSuffix = " is not available";

// What the hook reads of its surroundings; tests replace them.
struct SetupEnvironment {
  base::EnvLookup env = base::process_env();
  // The processors this process may run on; nothing when unknown.
  std::function<std::optional<std::size_t>()> processors;
};

std::expected<void, std::string> desktop_setup(AppHandle& app, const DesktopOutput& output,
                                               const SetupEnvironment& environment = {});

// The library in `folder`, ready to use: the folder (or, when it is missing,
// its parent) must exist; its thumbnail folder is made and its catalogue
// created or brought up to date once.
catalog::CatalogResult<LibraryPaths> prepare_library(const std::filesystem::path& folder);

// Every paired agent starts the run with zero session bytes and is due for
// polling at once.
std::expected<void, std::string> reset_agent_session_counters(const AppState& state);

// The "models: " line's text after the prefix: "sscd: loaded (CPU),
// dinohash: absent" and the like.
std::string model_summary(const catalog::DescriptorModels& models);

}  // namespace morvane::desktop
