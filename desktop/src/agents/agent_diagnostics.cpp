/*
 * Reads one page of a single agent's recorded events from agent_events and renders it as JSON.
 * agent_event_page first counts all of the agent's events, then reads the requested window newest
 * first, decoding each row with read_event; total and items therefore come from two separate
 * queries. The first database error ends the read and is returned as text. agent_event_page_json
 * writes every item with the same six keys in a fixed order, followed by the total.
 */
#include "morvane/desktop/agents/agent_diagnostics.h"

#include <algorithm>
#include <utility>

#include "morvane/desktop/agents/controller_errors.h"

namespace morvane::desktop {
namespace {

constexpr std::string_view kCountEvents = "SELECT COUNT(*) FROM agent_events WHERE agent_id=?1";
// Served by idx_agent_events_recent; equal seconds come newest-inserted first.
constexpr std::string_view kPageEvents =
    "SELECT at,kind,succeeded,duration_ms,bytes,detail FROM agent_events WHERE agent_id=?1 "
    "ORDER BY at DESC,id DESC LIMIT ?2 OFFSET ?3";

// Stored counters below zero become 0 so they fit the unsigned record fields; for example, -5
// gives 0.
std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// All six columns are read first, then checked in column order, so the error returned is that of
// the first failing column.
catalog::CatalogResult<AgentEventRecord> read_event(const catalog::Statement& row) {
  AgentEventRecord event;
  auto at = row.get<std::int64_t>(0);
  auto kind = row.get<std::string>(1);
  auto succeeded = row.get<std::int64_t>(2);
  auto duration = row.get<std::int64_t>(3);
  auto bytes = row.get<std::int64_t>(4);
  auto detail = row.get<std::optional<std::string>>(5);
  for (const catalog::CatalogError* error :
       {at ? nullptr : &at.error(), kind ? nullptr : &kind.error(), succeeded ? nullptr : &succeeded.error(),
        duration ? nullptr : &duration.error(), bytes ? nullptr : &bytes.error(),
        detail ? nullptr : &detail.error()}) {
    if (error != nullptr) return std::unexpected(*error);
  }
  event.at = *at;
  event.kind = std::move(*kind);
  event.succeeded = *succeeded != 0;
  event.duration_ms = non_negative(*duration);
  event.bytes = non_negative(*bytes);
  event.detail = std::move(*detail);
  return event;
}

}  // namespace

std::expected<AgentEventPage, std::string> agent_event_page(catalog::Database& db, std::string_view agent_id,
                                                            std::optional<std::uint32_t> offset,
                                                            std::optional<std::uint32_t> limit) {
  // A missing limit takes the default, and any limit is then held between 1 and
  // kDiagnosticsMaxLimit; a limit of 0 asks for one row.
  const std::uint32_t size = std::clamp<std::uint32_t>(limit.value_or(kDiagnosticsDefaultLimit), 1, kDiagnosticsMaxLimit);
  AgentEventPage page;

  auto count = db.prepare(kCountEvents);
  if (!count) return std::unexpected(database_text(count.error()));
  count->bind(1, agent_id);
  auto counted = count->step();
  if (!counted) return std::unexpected(database_text(counted.error()));
  auto total = count->get<std::int64_t>(0);
  if (!total) return std::unexpected(database_text(total.error()));
  // total counts every event of the agent, whatever the offset and limit.
  page.total = non_negative(*total);

  auto stmt = db.prepare(kPageEvents);
  if (!stmt) return std::unexpected(database_text(stmt.error()));
  // A missing offset starts at the newest event. An offset at or past total gives an empty items
  // list with total still filled.
  stmt->bind(1, agent_id).bind(2, size).bind(3, offset.value_or(0));
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) -> catalog::CatalogResult<void> {
    auto event = read_event(row);
    if (!event) return std::unexpected(event.error());
    page.items.push_back(std::move(*event));
    return {};
  });
  if (!read) return std::unexpected(database_text(read.error()));
  return page;
}

nlohmann::ordered_json agent_event_page_json(const AgentEventPage& page) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const AgentEventRecord& event : page.items) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["at"] = event.at;
    out["kind"] = event.kind;
    out["succeeded"] = event.succeeded;
    out["durationMs"] = event.duration_ms;
    out["bytes"] = event.bytes;
    // A missing detail becomes JSON null rather than an absent key.
    out["detail"] = event.detail ? nlohmann::ordered_json(*event.detail) : nlohmann::ordered_json(nullptr);
    items.push_back(std::move(out));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["items"] = std::move(items);
  out["total"] = page.total;
  return out;
}

}  // namespace morvane::desktop
