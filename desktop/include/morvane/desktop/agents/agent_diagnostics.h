// One paired agent's recent activity for the page: a page of its recorded
// operations (agent_events), newest first, with how many it holds in all.
// The agent id is not looked up: an id without events has an empty page.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/catalog/database/database.h"

namespace morvane::desktop {

inline constexpr std::uint32_t kDiagnosticsDefaultLimit = 10;
inline constexpr std::uint32_t kDiagnosticsMaxLimit = 100;

struct AgentEventRecord {
  std::int64_t at = 0;
  std::string kind;
  bool succeeded = false;
  std::uint64_t duration_ms = 0;  // stored negatives read as 0
  std::uint64_t bytes = 0;
  std::optional<std::string> detail;
};

struct AgentEventPage {
  std::vector<AgentEventRecord> items;
  std::uint64_t total = 0;
};

// Events of one agent, newest by `at` then by insertion; `limit` absent is
// 10, 0 counts as 1 and above 100 as 100; `offset` absent is 0 and has no
// bound. Fails with the database's text.
std::expected<AgentEventPage, std::string> agent_event_page(catalog::Database& db, std::string_view agent_id,
                                                            std::optional<std::uint32_t> offset,
                                                            std::optional<std::uint32_t> limit);

// {"items":[{at, kind, succeeded, durationMs, bytes, detail}...], "total"}.
nlohmann::ordered_json agent_event_page_json(const AgentEventPage& page);

}  // namespace morvane::desktop
