/*
 * Registers the "about" commands with the dispatcher. app_info reports the program version, the
 * library's folder, database and thumbnail paths, the ExifTool path and version, and model status
 * as a JSON object with a fixed key order. The two agreement commands open the library database on
 * each call, then either read the latest accepted agreement or record a new acceptance stamped
 * with the running program's version. Failures from opening or querying the database become error
 * text for the caller.
 */
#include "morvane/desktop/commands/about_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/library/library_settings.h"
#include "morvane/desktop/program/app_handle.h"
#include "morvane/desktop/state/app_state.h"
#include "morvane/desktop/state/model_status.h"

namespace morvane::desktop {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  // Missing text becomes JSON null, so the key is always present in the output.
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json app_info(const AppState& state, std::string_view version,
                                std::uint64_t exiftool_deadline_secs) {
  const LibraryPaths paths = read_library_paths(state);
  std::optional<std::string> exiftool_path;
  std::optional<std::string> tool_version;
  // Without a configured ExifTool, both its path and its version are reported as null.
  if (state.exiftool) {
    exiftool_path = path_text(state.exiftool->script);
    // Any failure, a run past the deadline included, shows as no version.
    if (auto asked = exiftool_version(*state.exiftool, exiftool_deadline_secs)) {
      tool_version = std::move(*asked);
    }
  }
  // ordered_json keeps the keys in insertion order, so the object reads version first and models
  // last.
  nlohmann::ordered_json info = nlohmann::ordered_json::object();
  info["version"] = std::string(version);
  info["dataDir"] = path_text(paths.folder);
  info["dbPath"] = path_text(paths.database);
  info["thumbsDir"] = path_text(paths.thumbnails);
  info["exiftoolPath"] = optional_text(exiftool_path);
  info["exiftoolVersion"] = optional_text(tool_version);
  info["models"] = model_status_json(model_status(state));
  return info;
}

void add_about_bodies(CommandBodies& bodies) {
  bodies.set("app_info",
             [](CommandCall& call) -> CommandResult { return app_info(*call.state, call.app.version()); });
  bodies.set("accepted_agreement", [](CommandCall& call) -> CommandResult {
    auto library = open_library_db(*call.state);
    if (!library) return std::unexpected(std::move(library.error()));
    auto latest = latest_agreement(library->db);
    if (!latest) return std::unexpected(latest.error().to_string());
    // No agreement on record answers null rather than an error.
    if (!*latest) return nullptr;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = (*latest)->version;
    out["acceptedAt"] = (*latest)->accepted_at;
    return out;
  });
  bodies.set("accept_agreement", [](CommandCall& call) -> CommandResult {
    auto library = open_library_db(*call.state);
    if (!library) return std::unexpected(std::move(library.error()));
    // The agreement version comes from the call's arguments, and the program's own version is
    // stored beside it.
    if (auto recorded = record_agreement(library->db, *call.args.get<std::int64_t>("version"), call.app.version());
        !recorded) {
      return std::unexpected(recorded.error().to_string());
    }
    return nullptr;
  });
}

}  // namespace morvane::desktop
