// The agent-wide scan state word.
#include "morvane/protocol/answers/scan_state.h"

namespace morvane::protocol {

bool scan_phase_is_active(std::string_view phase) {
  return phase != "idle" && phase != "done" && phase != "failed" && phase != "cancelled";
}

// Returns the first phase outside the four resting ones, so folder order picks among several
// active phases; no folders, or none active, gives idle.
std::string agent_scan_state(std::span<const std::string> folder_phases) {
  for (const auto& phase : folder_phases) {
    if (scan_phase_is_active(phase)) return phase;
  }
  return "idle";
}

}  // namespace morvane::protocol
