/*
 * Decides whether a path may be published as an agent folder, and returns an error message naming
 * the conflict when it may not. Every path is first brought to a comparison form: the resolved
 * real path when one exists, otherwise a lexical absolute form. It is then checked against each
 * published folder, the agent's data and thumbnail folders, and the chosen Bin and stage folders,
 * in that order, and the first conflict ends the check. `moving` names a catalog source id whose
 * own folder is left out of the comparison.
 */
#include "morvane/agent/folders/publish_check.h"

#include <stdlib.h>

#include <memory>

#include <fmt/format.h>

#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/catalog/volumes/mountinfo.h"

namespace morvane::agent {
namespace {

using catalog::path_is_within;

// Equal only when containment holds both ways, so the result follows path_is_within's own rule for
// containment.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_is_within(a, b) && path_is_within(b, a);
}

AgentResult<void> refuse(std::string message) { return fail(AgentError::other(std::move(message))); }

}  // namespace

// realpath called with a null buffer returns a malloc'd string, which the unique_ptr frees. When
// realpath fails, the path is made absolute lexically, dropping empty, root and "." parts:
// "/srv/pics/" gives "/srv/pics", and "a/./b" with the working directory /home/u gives
// "/home/u/a/b".
std::filesystem::path comparison_form(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (resolved) return std::filesystem::path(resolved.get());
  // ".." stays: without the file system it cannot be told where it leads.
  std::filesystem::path out = path.is_absolute() ? std::filesystem::path("/") : std::filesystem::current_path();
  for (const auto& part : path) {
    const auto& text = part.native();
    if (text.empty() || text == "/" || text == ".") continue;
    out /= part;
  }
  return out;
}

AgentResult<void> check_publish_path(const AgentStore& store, std::string_view path_text,
                                     std::optional<std::int64_t> moving) {
  const std::filesystem::path path = comparison_form(std::filesystem::path(path_text));
  const std::string shown = path.string();

  auto folders = list_agent_folders(store);
  if (!folders) return std::unexpected(folders.error());
  for (const auto& folder : *folders) {
    // The folder being moved is skipped, so its current location never conflicts with its new one.
    if (moving && folder.catalog_source_id == *moving) continue;
    const std::filesystem::path other = comparison_form(folder.source.path);
    if (same_path(path, other)) {
      // When moving, a destination that is already another published folder is refused; a plain
      // publish of the same path goes on to the remaining checks.
      if (moving) return refuse(fmt::format("{} is already published", shown));
      continue;  // publishing the same folder again is allowed
    }
    // For example, /pics/2020 is refused while /pics is published, and /pics is refused while
    // /pics/2020 is.
    if (path_is_within(path, other)) {
      return refuse(fmt::format("{} is inside the published folder {}: publish that folder only, or remove it first",
                                shown, other.string()));
    }
    if (path_is_within(other, path)) {
      return refuse(fmt::format("{} holds the published folder {}: remove that folder first", shown, other.string()));
    }
  }

  // A path that holds the data folder passes: only publishing inside it is
  // refused.
  const std::pair<std::string_view, std::filesystem::path> own[] = {
      {"the agent's data folder", store.data_dir}, {"the thumbnail folder", store.data_dir / "thumbnails"}};
  for (const auto& [label, folder] : own) {
    if (path_is_within(path, comparison_form(folder))) return refuse(fmt::format("{} is inside {}", shown, label));
  }

  // A failed load falls back to a default-constructed BinFolderSettings instead of failing the
  // check.
  const BinFolderSettings bins = load_bin_folders(store.agent_path).value_or(BinFolderSettings{});
  const std::pair<std::string_view, const std::string*> chosen[] = {{"the Bin folder", &bins.bin_path},
                                                                    {"the stage folder", &bins.stage_path}};
  for (const auto& [label, setting] : chosen) {
    // An empty setting means no folder was chosen; a chosen one conflicts in either direction,
    // unlike the data folder.
    if (setting->empty()) continue;
    const std::filesystem::path other = comparison_form(*setting);
    if (path_is_within(path, other) || path_is_within(other, path)) {
      return refuse(fmt::format("{} overlaps {} {}", shown, label, other.string()));
    }
  }
  return {};
}

}  // namespace morvane::agent
