// Check outcome words and their standard messages.
#include "morvane/protocol/answers/check_outcome.h"

#include <array>

namespace morvane::protocol {

namespace {
// Turns each check outcome into a fixed word and back, and gives each outcome a standard message
// and a finding flag. Position i in this table stands for the outcome whose value is i, in both
// directions, so reordering it changes the words that are written and read.
constexpr std::array<std::string_view, 7> kWords = {"verified",  "missing",    "offline", "modified",
                                                    "corrupted", "unreadable", "unhashed"};
}

// Expects an outcome value from 0 to 6, the table's index range.
std::string_view check_outcome_word(CheckOutcome outcome) { return kWords[static_cast<std::size_t>(outcome)]; }

// Compares byte for byte: "missing" gives value 1, while "Missing" or " missing" gives none.
std::optional<CheckOutcome> parse_check_outcome(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<CheckOutcome>(i);
  }
  return std::nullopt;
}

std::string_view check_outcome_message(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::Verified: return "";
    case CheckOutcome::Missing: return "the file is gone";
    case CheckOutcome::Offline: return "the folder is not reachable (drive unplugged or share not mounted)";
    case CheckOutcome::Modified: return "the file was modified or replaced since it was catalogued";
    case CheckOutcome::Corrupted:
      return "the bytes differ although size and modification time are unchanged: possible corruption";
    case CheckOutcome::Unreadable: return "the file changed while it was read; try again";
    case CheckOutcome::Unhashed: return "the catalog has no exact hash for this file";
  }
  // Reached only for a value outside the named cases.
  return "";
}

// Verified, Offline and Unhashed do not count as findings.
bool check_outcome_is_finding(CheckOutcome outcome) {
  return outcome == CheckOutcome::Missing || outcome == CheckOutcome::Modified ||
         outcome == CheckOutcome::Corrupted || outcome == CheckOutcome::Unreadable;
}

}  // namespace morvane::protocol
