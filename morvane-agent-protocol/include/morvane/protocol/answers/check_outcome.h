// The outcome words of a file check, shared by archive verification
// (IntegrityFinding.state) and VerifyFiles (FileCheck.state). They travel as
// words, never as numbers; the numbers are their stored order.
#pragma once

#include <optional>
#include <string_view>

namespace morvane::protocol {

enum class CheckOutcome {
  Verified = 0,
  Missing = 1,
  Offline = 2,
  Modified = 3,
  Corrupted = 4,
  Unreadable = 5,
  Unhashed = 6,
};

std::string_view check_outcome_word(CheckOutcome outcome);
std::optional<CheckOutcome> parse_check_outcome(std::string_view word);

// The message a check gives with each outcome; empty for "verified". An
// unreadable file carries the reason of its own check instead.
std::string_view check_outcome_message(CheckOutcome outcome);

// Outcomes that are recorded as integrity findings.
bool check_outcome_is_finding(CheckOutcome outcome);

}  // namespace morvane::protocol
