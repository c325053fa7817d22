// The agent's answer to "swap": the two files it moved when a group's
// reference copy and one of its auxiliary copies changed places, each with
// its new place. Read strictly from the parsed answer, as an object by key
// or as an array of the values in order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane::desktop {

// One moved file. `previous_id` is 0 when the answer leaves it out.
struct Relocated {
  std::int64_t id = 0;           // "id"
  std::int64_t previous_id = 0;  // "previousId"
  std::int64_t source_id = 0;    // "sourceId"
  std::string rel_path;          // "relPath"
  std::string full_path;         // "fullPath"
  std::string name;              // "name"

  bool operator==(const Relocated&) const = default;
};

struct SwapOutcome {
  Relocated promoted;  // "promoted"
  Relocated demoted;   // "demoted"

  bool operator==(const SwapOutcome&) const = default;
};

std::expected<Relocated, std::string> decode_relocated(const nlohmann::json& value);
std::expected<SwapOutcome, std::string> decode_swap_outcome(const nlohmann::json& value);

}  // namespace morvane::desktop
