/*
 * Adds a folder to the agent on this computer and attaches it to the catalog. The agent program is
 * asked to add the path, and the first word of its output is taken as the new folder id. The
 * paired agent record is then refreshed so the registry knows that folder, and only after that is
 * the folder attached with the given role. add_local_agent_folder first finds the managed agent's
 * id and fails when none is registered.
 */
#include "morvane/desktop/local_agent/local_agent_folder.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "morvane/base/text/utf8.h"
#include "morvane/desktop/agents/agent_sync.h"
#include "morvane/desktop/agents/attach_agent_folder.h"
#include "morvane/desktop/local_agent/agent_program.h"
#include "morvane/desktop/local_agent/managed_agent.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

namespace {

// Length of the UTF-8 sequence that `lead` begins (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  // Length is judged from the lead byte alone. Continuation bytes 0x80–0xBF fall through to 1, so
  // broken text still advances one byte at a time.
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string_view first_word(std::string_view output) {
  const std::string_view text = base::trim_unicode_whitespace(output);
  std::size_t at = 0;
  while (at < text.size()) {
    // min keeps a sequence cut short at the end of the text from reaching past it.
    const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
    // A character that trimming removes is white space.
    if (base::trim_unicode_whitespace(text.substr(at, length)).empty()) break;
    at += length;
  }
  // For example, "  abc def\n" trims to "abc def" and stops at the space, giving "abc". Output
  // that is all white space gives an empty word.
  return text.substr(0, at);
}

std::expected<catalog::Source, std::string> add_folder_via_local_agent(const std::string& path, AppState& state,
                                                                       std::string_view agent_id,
                                                                       std::string_view role) {
  auto program = agent_program_path();
  if (!program) return std::unexpected(std::move(program.error()));
  auto output = run_local_add_folder(*program, path);
  if (!output) return std::unexpected(std::move(output.error()));
  const std::string folder_id(first_word(*output));
  // An empty first word means the agent reported no folder id, so nothing is refreshed or
  // attached.
  if (folder_id.empty()) return std::unexpected(std::string(kNoNewFolderText));

  // The registry learns of the new folder only from the agent itself: one
  // check of the agent now rewrites its folder list.
  if (auto refreshed = check_paired_agent(state, agent_id); !refreshed) {
    return std::unexpected(std::move(refreshed.error()));
  }
  return attach_agent_folder(state, agent_id, folder_id, path, role);
}

std::expected<catalog::Source, std::string> add_local_agent_folder(AppState& state, const std::string& path,
                                                                   std::string_view role) {
  auto managed = managed_agent_id(state);
  if (!managed) return std::unexpected(std::move(managed.error()));
  // The lookup worked but found no managed agent row.
  if (!*managed) return std::unexpected(std::string(kLocalAgentNotInstalledText));
  return add_folder_via_local_agent(path, state, **managed, role);
}

}  // namespace morvane::desktop
