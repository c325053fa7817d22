#include "morvane/agent/disposal/bin_folders.h"

#include <fmt/format.h>

#include "morvane/agent/folders/publish_check.h"
#include "morvane/catalog/volumes/mountinfo.h"

namespace morvane::agent {

AgentResult<void> check_bin_folder_placement(std::string_view label, const std::filesystem::path& candidate,
                                             std::span<const AgentFolder> published) {
  const std::filesystem::path mine = comparison_form(candidate);
  for (const AgentFolder& folder : published) {
    const std::filesystem::path root = comparison_form(folder.source.path);
    if (catalog::path_is_within(mine, root))
      return std::unexpected(AgentError::other(fmt::format(
          "{} is inside the published folder {}: its files would be catalogued again", label, root.string())));
    if (catalog::path_is_within(root, mine))
      return std::unexpected(AgentError::other(
          fmt::format("{} holds the published folder {}; choose a folder outside it", label, root.string())));
  }
  return {};
}

}  // namespace morvane::agent
