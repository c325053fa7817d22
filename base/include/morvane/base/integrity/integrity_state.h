// The outcome of checking one catalogued file against its record. The
// catalogue library produces it, the agent stores it in integrity_findings
// and sends it in its answers, always as its word; the numbers are the
// stored order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvane::base {

enum class IntegrityState : std::uint8_t {
  Verified = 0,
  Missing = 1,
  Offline = 2,
  Modified = 3,
  Corrupted = 4,
  Unreadable = 5,
  Unhashed = 6,
};

// "verified", "missing", "offline", "modified", "corrupted", "unreadable",
// "unhashed".
std::string_view integrity_state_text(IntegrityState state);
// The state a word names, matched exactly; nullopt for any other text.
std::optional<IntegrityState> parse_integrity_state(std::string_view word);

// The message a check gives with each state; empty for "verified". An
// unreadable file carries the reason of its own check where it has one.
std::string_view integrity_state_message(IntegrityState state);

// States that are recorded as integrity findings: missing, modified,
// corrupted and unreadable.
bool integrity_state_is_finding(IntegrityState state);

}  // namespace morvane::base
