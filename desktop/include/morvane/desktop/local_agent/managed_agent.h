// Which registered agent is the one on this computer that the desktop
// installed and paired itself: the `agents` row of controller.sqlite whose
// `managed` column is 1. Pairing keeps at most one such row; readers take
// the first the query returns.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace morvane::desktop {

class AppState;

// The managed agent's id, nothing when no agent is managed, or the text of
// opening controller.sqlite in `data_folder` or of the query.
std::expected<std::optional<std::string>, std::string> managed_agent_id(const std::filesystem::path& data_folder);
std::expected<std::optional<std::string>, std::string> managed_agent_id(const AppState& state);

}  // namespace morvane::desktop
