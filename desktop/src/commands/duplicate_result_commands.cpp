/*
 * Registers the command bodies for the open duplicate result, the ad hoc comparison folder under
 * the thumbnails folder, and saved duplicate searches. Each body works on `call.state` and turns a
 * failed `std::expected` into an unexpected command result carrying the error text. Commands that
 * only change something answer JSON null, and the others answer JSON built from what they read or
 * saved. Clearing the ad hoc folder counts a folder that is not there as already cleared.
 */
#include "morvane/desktop/commands/duplicate_result_commands.h"

#include <system_error>
#include <utility>

#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/duplicates/open_result.h"
#include "morvane/desktop/duplicates/saved_searches.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

namespace fs = std::filesystem;

std::expected<void, std::string> clear_adhoc_compare(const fs::path& thumbnails) {
  const fs::path folder = thumbnails / kAdhocCompareFolder;
  std::error_code ec;
  // The entry itself, not what a link there points to.
  const fs::file_status found = fs::symlink_status(folder, ec);
  // A failed status read and a missing entry both return success, so clearing twice in a row is
  // not an error.
  if (ec || found.type() == fs::file_type::not_found) return {};
  // remove_all takes a link away as a link and walks a real folder without
  // following the links inside it.
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

void add_duplicate_result_bodies(CommandBodies& bodies) {
  bodies.set("get_duplicate_result", [](CommandCall& call) -> CommandResult {
    auto loaded = load_open_duplicate_result(*call.state);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // The loaded value is an empty optional when no duplicate result is open, and that case is
    // answered as JSON null rather than as an error.
    if (!*loaded) return nullptr;
    return dup_result_to_json(**loaded);
  });
  bodies.set("clear_duplicate_result", [](CommandCall& call) -> CommandResult {
    // Storing `std::nullopt` as the open result is what clears it.
    if (auto cleared = set_open_duplicate_result(*call.state, std::nullopt); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    return nullptr;
  });
  bodies.set("clear_adhoc_compare", [](CommandCall& call) -> CommandResult {
    if (auto cleared = clear_adhoc_compare(read_library_paths(*call.state).thumbnails); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    return nullptr;
  });
  bodies.set("save_duplicate_search", [](CommandCall& call) -> CommandResult {
    // The id is optional and goes through as `std::nullopt` when absent. The name and selectedIds
    // are dereferenced unchecked, so the call must carry them.
    const auto* id = call.args.get<std::int64_t>("id");
    auto saved = save_duplicate_search(*call.state, *call.args.get<std::string>("name"),
                                       *call.args.get<std::vector<std::int64_t>>("selectedIds"),
                                       id ? std::optional<std::int64_t>(*id) : std::nullopt);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return saved_search_json(*saved);
  });
  bodies.set("list_saved_duplicate_searches", [](CommandCall& call) -> CommandResult {
    // The offset and limit arguments are dereferenced unchecked and must be present. The listing
    // is returned as the answer without any conversion here.
    return list_saved_duplicate_searches(*call.state, *call.args.get<std::int64_t>("offset"),
                                         *call.args.get<std::int64_t>("limit"));
  });
  bodies.set("rename_duplicate_search", [](CommandCall& call) -> CommandResult {
    auto renamed = rename_duplicate_search(*call.state, *call.args.get<std::int64_t>("id"),
                                           *call.args.get<std::string>("name"));
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    return saved_search_json(*renamed);
  });
}

}  // namespace morvane::desktop
