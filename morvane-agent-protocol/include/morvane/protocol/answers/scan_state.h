// The one-word scanning activity that AgentState reports.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace morvane::protocol {

// "idle", "done", "failed" and "cancelled" mean that no scan of a folder is
// queued or running; any other phase word names the stage of one that is.
bool scan_phase_is_active(std::string_view phase);

// Given the live phase word of every published folder in folder-list order
// (ascending folder id; "idle" for a folder without a live record): the first
// active phase, or "idle" when there is none.
std::string agent_scan_state(std::span<const std::string> folder_phases);

}  // namespace morvane::protocol
