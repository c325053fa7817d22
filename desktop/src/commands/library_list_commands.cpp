/*
 * Forgets and renames libraries in the registry kept under `data_dir`, and registers the commands
 * for settings, forgetting, renaming and opening the library folder. Both changes take the change
 * lock before touching any file. Renaming writes the name into the library's own database first,
 * then into the registry, adding an entry when the path is not listed. Each body answers JSON null
 * on success.
 */
#include "morvane/desktop/commands/library_list_commands.h"

#include <system_error>
#include <utility>

#include "morvane/base/text/utf8.h"
#include "morvane/catalog/database/database.h"
#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/library/library_registry.h"
#include "morvane/desktop/library/library_settings.h"
#include "morvane/desktop/opener/opener.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

namespace fs = std::filesystem;

namespace {

// The name in the library's own database, on a connection of the change's
// own (a change never goes through the current library's gate).
std::expected<void, std::string> store_name_in_library(const LibraryPaths& paths,
                                                       const std::optional<std::string>& name) {
  std::error_code ec;
  // Absent, or not a file (a folder of that name, a device): only the registry changes.
  if (!fs::is_regular_file(paths.database, ec)) return {};
  auto db = catalog::open_database(paths.database);
  if (!db) return std::unexpected(db.error().to_string());
  // The catalogue is prepared on this connection before the setting is written.
  if (auto ready = catalog::prepare_catalog(*db); !ready) return std::unexpected(ready.error().to_string());
  // A `std::nullopt` name is passed through as it stands, to clear the stored name.
  if (auto stored = set_library_setting(*db, kLibraryNameKey, name); !stored) {
    return std::unexpected(stored.error().to_string());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> forget_library(AppState& state, const std::string& path) {
  // The current library cannot be forgotten; this check runs before the lock is taken.
  if (path_texts_equal(path, read_library_paths(state).folder)) {
    return std::unexpected(std::string(kSwitchBeforeForgetting));
  }
  auto change = state.gate().try_begin_change();
  if (!change) return std::unexpected(change.error().to_string());
  Settings settings = load_library_settings(state.data_dir);
  // The registry is loaded, the entry removed and the whole settings saved back.
  forget_library_entry(settings.libraries, path);
  if (auto saved = save_library_settings(state.data_dir, settings); !saved) {
    return std::unexpected(saved.error().to_string());
  }
  return {};
}

std::expected<void, std::string> rename_library(AppState& state, const std::string& path, const std::string& name) {
  // A name that is empty after trimming, such as "   ", becomes `std::nullopt`, which clears the
  // name so listing falls back to other names.
  const std::string_view trimmed = base::trim_unicode_whitespace(name);
  const std::optional<std::string> new_name =
      trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));

  auto change = state.gate().try_begin_change();
  if (!change) return std::unexpected(change.error().to_string());
  // The database is written first. If that fails, the registry is untouched; if the later registry
  // save fails, the database keeps the new name.
  if (auto stored = store_name_in_library(library_paths_for(path), new_name); !stored) return stored;

  Settings settings = load_library_settings(state.data_dir);
  bool listed = false;
  // Only the first entry that matches the path is renamed.
  for (LibraryEntry& entry : settings.libraries) {
    if (paths_equal(entry.path, path)) {
      entry.name = new_name;
      listed = true;
      break;
    }
  }
  // A path not yet listed is added with the new name and a lastOpenedMs of 0.
  if (!listed) settings.libraries.push_back(LibraryEntry{.path = path, .name = new_name, .lastOpenedMs = 0});
  if (auto saved = save_library_settings(state.data_dir, settings); !saved) {
    return std::unexpected(saved.error().to_string());
  }
  return {};
}

void add_library_list_bodies(CommandBodies& bodies) {
  bodies.set("get_settings", [](CommandCall& call) -> CommandResult {
    return library_location_json(library_location(*call.state));
  });
  bodies.set("forget_library", [](CommandCall& call) -> CommandResult {
    if (auto forgotten = forget_library(*call.state, *call.args.get<std::string>("path")); !forgotten) {
      return std::unexpected(std::move(forgotten.error()));
    }
    return nullptr;
  });
  bodies.set("rename_library", [](CommandCall& call) -> CommandResult {
    if (auto renamed =
            rename_library(*call.state, *call.args.get<std::string>("path"), *call.args.get<std::string>("name"));
        !renamed) {
      return std::unexpected(std::move(renamed.error()));
    }
    return nullptr;
  });
  bodies.set("open_library_folder", [](CommandCall& call) -> CommandResult {
    // The current library folder's path text is handed to the system's default handler.
    if (auto opened = open_with_default_handler(path_text(read_library_paths(*call.state).folder)); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
    return nullptr;
  });
}

}  // namespace morvane::desktop
