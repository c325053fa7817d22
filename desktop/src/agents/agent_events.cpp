/*
 * Records agent activity in the controller database: one agent_events row per event, trimmed to
 * the newest kEventsKeptPerAgent for that agent, plus lifetime and per-session traffic counters on
 * the agents row. record_agent_event and add_agent_traffic open the database themselves and ignore
 * every failure, so bookkeeping never changes the result of the call it describes.
 * insert_agent_event returns its errors as text.
 */
#include "morvane/desktop/agents/agent_events.h"

#include "morvane/base/text/utf8.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/controller_errors.h"

namespace morvane::desktop {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// Only for an agent that still has a row: a removed agent's late events
// must not reappear, and the foreign key would refuse them anyway.
constexpr std::string_view kInsertEvent =
    "INSERT INTO agent_events(agent_id,at,kind,succeeded,duration_ms,bytes,detail) "
    "SELECT ?1,?2,?3,?4,?5,?6,?7 WHERE EXISTS(SELECT 1 FROM agents WHERE agent_id=?1)";

// The index idx_agent_events_recent serves exactly this order.
constexpr std::string_view kPruneEvents =
    "DELETE FROM agent_events WHERE agent_id=?1 AND id NOT IN ("
    "SELECT id FROM agent_events WHERE agent_id=?1 ORDER BY at DESC,id DESC LIMIT ?2)";

constexpr std::string_view kAddTraffic =
    "UPDATE agents SET bytes_sent=bytes_sent+?2, session_bytes_sent=session_bytes_sent+?2, "
    "bytes_received=bytes_received+?3, session_bytes_received=session_bytes_received+?3 WHERE agent_id=?1";

// A UTF-8 continuation byte has the form 10xxxxxx.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Repairs the text to valid UTF-8, then keeps at most kEventDetailChars code points, counting only
// bytes that start a code point. Longer text is cut at the start of the first excess code point
// and gets an ellipsis; with a limit of 3, "abcdé" becomes "abc…".
std::string event_detail_text(std::string_view text) {
  std::string valid = base::utf8_lossy(text);
  std::size_t chars = 0;
  for (std::size_t at = 0; at < valid.size(); ++at) {
    if (is_continuation(static_cast<unsigned char>(valid[at]))) continue;
    if (chars == kEventDetailChars) {
      valid.resize(at);
      valid += kEllipsis;
      return valid;
    }
    ++chars;
  }
  return valid;
}

std::expected<void, std::string> insert_agent_event(catalog::Database& db, std::string_view agent_id,
                                                    std::string_view kind, bool succeeded,
                                                    std::int64_t duration_ms, std::int64_t bytes,
                                                    std::optional<std::string_view> detail,
                                                    const base::WallClock& clock) {
  std::optional<std::string> stored;
  if (detail) stored = event_detail_text(*detail);
  // The event time is stored in whole Unix seconds from the wall clock. Events in the same second
  // are therefore told apart by id.
  auto inserted = catalog::run_cached(db, kInsertEvent, agent_id, base::unix_secs_of(clock), kind,
                                      succeeded ? 1 : 0, duration_ms, bytes, stored);
  if (!inserted) return std::unexpected(database_text(inserted.error()));
  // Pruning runs after every insert, so after a successful call at most kEventsKeptPerAgent rows
  // remain for the agent.
  auto pruned = catalog::run_cached(db, kPruneEvents, agent_id, kEventsKeptPerAgent);
  if (!pruned) return std::unexpected(database_text(pruned.error()));
  return {};
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started, const base::Clock& clock) {
  const auto elapsed = clock.now() - started;
  // A zero or negative elapsed time gives 0 rather than a negative duration.
  if (elapsed <= std::chrono::steady_clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

void record_agent_event(const std::filesystem::path& data_folder, std::string_view agent_id,
                        std::string_view kind, std::chrono::steady_clock::time_point started,
                        std::int64_t bytes, const AgentEventOutcome& outcome, const base::Clock& clock,
                        const base::WallClock& wall_clock) {
  auto db = open_controller_db(data_folder);
  if (!db) return;
  std::optional<std::string_view> detail;
  // A success with empty text stores NULL. A failure always stores its text, even when that text
  // is empty.
  if (!outcome.succeeded || !outcome.text.empty()) detail = outcome.text;
  (void)insert_agent_event(*db, agent_id, kind, outcome.succeeded, elapsed_ms(started, clock), bytes, detail,
                           wall_clock);
}

// Adds the same amounts to the lifetime and the session counters. If the agent has no row, nothing
// is updated.
void add_agent_traffic(const std::filesystem::path& data_folder, std::string_view agent_id, std::int64_t sent,
                       std::int64_t received) {
  auto db = open_controller_db(data_folder);
  if (!db) return;
  (void)catalog::run_cached(*db, kAddTraffic, agent_id, sent, received);
}

}  // namespace morvane::desktop
