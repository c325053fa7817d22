// The sync warning of one paired agent: what the agent on this computer
// reports about its copy of that agent's catalogue (for example rows that
// may be missing), picked from its answer to the local "folders" operation.
// The agent refresh stores it as the agent's `sync_warning`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::desktop {

// The `warning` text of the first element of the array that is an object
// whose `ownerId` is text equal to `agent_id` byte for byte and whose
// `warning` is text; matching elements without a text `warning` are passed
// over. Nothing for any other shape: no array, no match, other types.
// Json is nlohmann::json or nlohmann::ordered_json.
template <class Json>
std::optional<std::string> owner_warning(const Json& folders_answer, std::string_view agent_id) {
  if (!folders_answer.is_array()) return std::nullopt;
  for (const auto& element : folders_answer) {
    if (!element.is_object()) continue;
    const auto owner = element.find("ownerId");
    if (owner == element.end() || !owner->is_string() || owner->template get_ref<const std::string&>() != agent_id) {
      continue;
    }
    const auto warning = element.find("warning");
    if (warning != element.end() && warning->is_string()) return warning->template get<std::string>();
  }
  return std::nullopt;
}

}  // namespace morvane::desktop
