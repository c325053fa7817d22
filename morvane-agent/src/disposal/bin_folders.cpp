/*
 * Validates, saves and applies the folders that disposal uses. set_bin_folders trims both texts
 * and checks each one with checked_folder. An empty text means no folder. Other text must be
 * valid, control-free, absolute UTF-8, and the folder is created and checked against the published
 * folders. Both values are then saved together and the settings are reloaded. bin_disposal_target
 * picks the configured Bin folder (checked again), else the default desktop Trash, else fails with
 * kNoBinFolder.
 */
#include "morvane/agent/disposal/bin_folders.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "morvane/agent/folders/publish_check.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/volumes/mountinfo.h"

namespace morvane::agent {
namespace {

// The limit counts bytes, not characters.
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::string_view kFullPathExample = "/home/<user>/morvane-stage";

// C0 and C1 control characters (U+0000 to U+001F, U+007F to U+009F); text
// that is not UTF-8 counts as invalid too.
bool valid_path_text(std::string_view text) {
  if (text.size() > kMaxPathBytes || !base::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes inside multi-byte UTF-8 sequences are all 0x80 or above, so this test only catches
    // single-byte controls.
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// Answers the text to store: empty, or the validated and created folder.
AgentResult<std::string> checked_folder(std::string_view label, std::string_view text,
                                        std::span<const AgentFolder> published) {
  // An empty text clears the setting; no directory is made and no placement check runs.
  if (text.empty()) return std::string();
  if (!valid_path_text(text)) return fail(AgentError::other(fmt::format("{} is not a valid path", label)));
  if (!text.starts_with('/'))
    return fail(AgentError::other(fmt::format("{} must be a full path, such as {}", label, kFullPathExample)));
  const std::filesystem::path folder{std::string(text)};
  std::error_code ec;
  // Succeeds if the folder already exists, and runs before the placement check.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(AgentError::io(ec.value()).wrap(fmt::format("{} {} cannot be created", label, text)));
  if (auto placed = check_bin_folder_placement(label, folder, published); !placed)
    return std::unexpected(placed.error());
  return std::string(text);
}

}  // namespace

// System scope has no default, so disposal there needs a configured Bin folder.
std::string bin_default_path(base::AgentScope scope, const base::EnvLookup& env) {
  if (scope == base::AgentScope::System) return {};
  return (base::xdg_data_home(env) / "Trash").string();
}

AgentResult<void> check_bin_folder_placement(std::string_view label, const std::filesystem::path& candidate,
                                             std::span<const AgentFolder> published) {
  // Both sides pass through comparison_form so that path_is_within compares like with like.
  const std::filesystem::path mine = comparison_form(candidate);
  for (const AgentFolder& folder : published) {
    const std::filesystem::path root = comparison_form(folder.source.path);
    // Both directions are refused. With root /data/photos, /data/photos/bin fails the first test
    // and /data fails the second.
    if (catalog::path_is_within(mine, root))
      return std::unexpected(AgentError::other(fmt::format(
          "{} is inside the published folder {}: its files would be catalogued again", label, root.string())));
    if (catalog::path_is_within(root, mine))
      return std::unexpected(AgentError::other(
          fmt::format("{} holds the published folder {}; choose a folder outside it", label, root.string())));
  }
  return {};
}

AgentResult<BinFolderSettings> set_bin_folders(const AgentStore& store, std::string_view bin_path,
                                               std::string_view stage_path) {
  const std::string_view bin_text = base::trim_unicode_whitespace(bin_path);
  const std::string_view stage_text = base::trim_unicode_whitespace(stage_path);
  auto published = list_agent_folders(store);
  if (!published) return std::unexpected(published.error());
  // Bin is checked first; a failing stage folder stops the call before anything is saved.
  auto bin = checked_folder("The Bin folder", bin_text, *published);
  if (!bin) return std::unexpected(bin.error());
  auto stage = checked_folder("The stage folder", stage_text, *published);
  if (!stage) return std::unexpected(stage.error());

  // Both rows are written in one call, and an empty value is stored as is.
  const std::pair<std::string_view, std::string_view> rows[] = {{"bin_path", *bin}, {"stage_path", *stage}};
  auto written = save_meta_values(store, rows);
  if (!written) return std::unexpected(written.error());
  // Answers the settings as reloaded from agent_path, not the values passed in.
  return load_bin_folders(store.agent_path);
}

AgentResult<DisposalTarget> bin_disposal_target(const BinFolderSettings& settings, std::string_view default_path,
                                                std::span<const AgentFolder> published) {
  if (!settings.bin_path.empty()) {
    // Checked again against the current published list, so a folder published after the setting
    // was saved blocks disposal to it.
    if (auto placed = check_bin_folder_placement("The Bin folder", settings.bin_path, published); !placed)
      return std::unexpected(placed.error());
    return DisposalTarget{DisposalTarget::Kind::BinFolder, settings.bin_path};
  }
  if (!default_path.empty()) return DisposalTarget{DisposalTarget::Kind::DesktopTrash, std::string(default_path)};
  return fail(AgentError::other(std::string(kNoBinFolder)));
}

}  // namespace morvane::agent
