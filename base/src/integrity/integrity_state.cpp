// Integrity state words and their standard messages.
#include "morvane/base/integrity/integrity_state.h"

#include <array>

namespace morvane::base {

namespace {
// The order must match IntegrityState's numeric values, because both conversions go by index.
constexpr std::array<std::string_view, 7> kWords = {"verified",  "missing",    "offline", "modified",
                                                    "corrupted", "unreadable", "unhashed"};
}

std::string_view integrity_state_text(IntegrityState state) {
  const auto index = static_cast<std::size_t>(state);
  // Any value outside the table, such as a cast integer, is shown as "unreadable".
  return index < kWords.size() ? kWords[index] : kWords[static_cast<std::size_t>(IntegrityState::Unreadable)];
}

// The match is exact and case-sensitive, so "Verified" gives nullopt.
std::optional<IntegrityState> parse_integrity_state(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<IntegrityState>(i);
  }
  return std::nullopt;
}

std::string_view integrity_state_message(IntegrityState state) {
  switch (state) {
    // A verified file has nothing to report.
    case IntegrityState::Verified: return "";
    case IntegrityState::Missing: return "the file is gone";
    case IntegrityState::Offline: return "the folder is not reachable (drive unplugged or share not mounted)";
    case IntegrityState::Modified: return "the file was modified or replaced since it was catalogued";
    case IntegrityState::Corrupted:
      return "the bytes differ although size and modification time are unchanged: possible corruption";
    case IntegrityState::Unreadable: return "the file changed while it was read; try again";
    case IntegrityState::Unhashed: return "the catalog has no exact hash for this file";
  }
  // Reached only for a value that is none of the enumerators.
  return "";
}

bool integrity_state_is_finding(IntegrityState state) {
  // Verified, Offline and Unhashed are not counted as findings.
  return state == IntegrityState::Missing || state == IntegrityState::Modified ||
         state == IntegrityState::Corrupted || state == IntegrityState::Unreadable;
}

}  // namespace morvane::base
