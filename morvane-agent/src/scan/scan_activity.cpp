/*
 * Reduces the scan phases of an agent's folders to one protocol state string. Phases are gathered
 * in folder order, up to and including the first unfinished one, then passed to
 * protocol::agent_scan_state. scans_running lists the folders from the store and asks whether that
 * state is active.
 */
#include "morvane/agent/scan/scan_activity.h"

#include <vector>

#include "morvane/protocol/answers/scan_state.h"

namespace morvane::agent {

std::string folders_scan_state(const Scanner* scanner, std::span<const AgentFolder> folders) {
  // With no scanner, no folder is asked and the state is "idle".
  if (!scanner) return "idle";
  std::vector<std::string> phases;
  phases.reserve(folders.size());
  for (const AgentFolder& folder : folders) {
    phases.push_back(get_scan_status(*scanner, folder.folder_id).phase);
    if (!is_finished_phase(phases.back())) break;  // later folders are not asked
  }
  return protocol::agent_scan_state(phases);
}

AgentResult<bool> scans_running(const AgentStore& store, const Scanner& scanner) {
  auto folders = list_agent_folders(store);
  if (!folders) return std::unexpected(std::move(folders.error()));
  return protocol::scan_phase_is_active(folders_scan_state(&scanner, *folders));
}

}  // namespace morvane::agent
