/*
 * Converts operation records to and from rows of the agent_operation table and to JSON. States
 * travel as words through one table that is used in both directions. Counts are unsigned in
 * memory: they are clamped to the signed 64-bit range when written, and a negative stored value is
 * read back as 0. upsert_operation_row inserts a record or updates its changing columns.
 * load_operation_rows opens the agent database and reads one record by id.
 */
#include "morvane/agent/operations/operation_record.h"

#include <array>
#include <utility>

#include "morvane/agent/rows/row_readers.h"
#include "morvane/agent/state/agent_store.h"

namespace morvane::agent {
namespace {

// Both parse_operation_state and operation_state_word scan this table, so a state missing from it
// falls back to Queued or "queued".
constexpr std::array<std::pair<OperationState, std::string_view>, 9> kStateWords{{
    {OperationState::Queued, "queued"},
    {OperationState::Running, "running"},
    {OperationState::Paused, "paused"},
    {OperationState::Cancelling, "cancelling"},
    {OperationState::Cancelled, "cancelled"},
    {OperationState::Done, "done"},
    {OperationState::Failed, "failed"},
    {OperationState::Superseded, "superseded"},
    {OperationState::Interrupted, "interrupted"},
}};

// On conflict, kind, folder_id, trigger, unit and created_at are not updated, so they keep the
// values from the first insert.
constexpr std::string_view kUpsert =
    "INSERT INTO agent_operation (id, kind, folder_id, trigger, state, pause_reason, paused_until, phase, unit, done, "
    "total, bytes_done, bytes_total, message, error, created_at, started_at, updated_at, finished_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19) "
    "ON CONFLICT(id) DO UPDATE SET state = excluded.state, pause_reason = excluded.pause_reason, "
    "paused_until = excluded.paused_until, phase = excluded.phase, done = excluded.done, total = excluded.total, "
    "bytes_done = excluded.bytes_done, bytes_total = excluded.bytes_total, message = excluded.message, "
    "error = excluded.error, started_at = excluded.started_at, updated_at = excluded.updated_at, "
    "finished_at = excluded.finished_at";

// The column order must match the order in which load_operation_rows reads them, since each read
// takes the next column.
constexpr std::string_view kSelectRow =
    "SELECT id, kind, folder_id, trigger, state, pause_reason, paused_until, phase, unit, done, total, bytes_done, "
    "bytes_total, message, error, created_at, started_at, updated_at, finished_at FROM agent_operation WHERE id = ?1";

// Counts are stored as SQLite integers; anything beyond the signed range is
// clamped rather than wrapped into a negative number.
std::int64_t stored_count(std::uint64_t value) {
  // For example, 2^63 is stored as 9223372036854775807, not as a negative number.
  return value > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(value);
}
std::optional<std::int64_t> stored_count(std::optional<std::uint64_t> value) {
  if (!value) return std::nullopt;
  return stored_count(*value);
}

// A negative stored count is read back as 0 rather than wrapping to a huge unsigned value.
std::uint64_t read_count(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }
std::optional<std::uint64_t> read_count(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  return read_count(*value);
}

// An empty optional becomes JSON null, not an omitted key.
template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// An unknown or empty word gives Queued, not an error.
OperationState parse_operation_state(std::string_view word) {
  for (const auto& [state, text] : kStateWords) {
    if (text == word) return state;
  }
  return OperationState::Queued;
}

std::string_view operation_state_word(OperationState state) {
  for (const auto& [s, text] : kStateWords) {
    if (s == state) return text;
  }
  return "queued";
}

// Queued, Running, Paused, Cancelling and Interrupted do not count as finished.
bool is_finished(OperationState state) {
  return state == OperationState::Cancelled || state == OperationState::Done || state == OperationState::Failed ||
         state == OperationState::Superseded;
}

// rate, etaSeconds and heldByGlobalPause appear only in the JSON; they are neither written by
// upsert_operation_row nor read by load_operation_rows.
nlohmann::json operation_json(const OperationRecord& r) {
  // nlohmann::json keeps object keys sorted, so the text comes out in
  // alphabetical key order.
  return nlohmann::json{
      {"id", r.id},
      {"kind", r.kind},
      {"folderId", or_null(r.folder_id)},
      {"trigger", r.trigger},
      {"state", operation_state_word(r.state)},
      {"pauseReason", or_null(r.pause_reason)},
      {"pausedUntil", or_null(r.paused_until)},
      {"phase", r.phase},
      {"unit", r.unit},
      {"done", r.done},
      {"total", or_null(r.total)},
      {"bytesDone", r.bytes_done},
      {"bytesTotal", or_null(r.bytes_total)},
      {"message", r.message},
      {"error", or_null(r.error)},
      {"createdAt", r.created_at},
      {"startedAt", or_null(r.started_at)},
      {"updatedAt", r.updated_at},
      {"finishedAt", or_null(r.finished_at)},
      {"rate", r.rate},
      {"etaSeconds", or_null(r.eta_seconds)},
      {"heldByGlobalPause", r.held_by_global_pause},
  };
}

// The arguments bind to ?1 through ?19 in order, so they must follow the column list in kUpsert.
AgentResult<void> upsert_operation_row(catalog::Database& db, const OperationRecord& r) {
  return from_catalog(catalog::run_cached(db, kUpsert, r.id, r.kind, r.folder_id, r.trigger,
                                          operation_state_word(r.state), r.pause_reason, r.paused_until, r.phase,
                                          r.unit, stored_count(r.done), stored_count(r.total),
                                          stored_count(r.bytes_done), stored_count(r.bytes_total), r.message, r.error,
                                          r.created_at, r.started_at, r.updated_at, r.finished_at));
}

// Opens a new connection on each call. The upsert's ON CONFLICT(id) requires id to be unique, so
// the first row is the only one. No row gives an empty optional.
AgentResult<std::optional<OperationRecord>> load_operation_rows(const std::filesystem::path& agent_path,
                                                               std::string_view id) {
  auto db = open_agent_db(agent_path);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare(kSelectRow);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  auto rows = read_rows(*stmt, [](const catalog::Statement& row) -> AgentResult<OperationRecord> {
    // Each read takes the next column in kSelectRow order, so adding or moving a column means
    // changing both places.
    RowReader r(row);
    OperationRecord record;
    record.id = r.text();
    record.kind = r.text();
    record.folder_id = r.optional_text();
    record.trigger = r.text();
    record.state = parse_operation_state(r.text());
    record.pause_reason = r.optional_text();
    record.paused_until = r.optional_integer();
    record.phase = r.text();
    record.unit = r.text();
    record.done = read_count(r.integer());
    record.total = read_count(r.optional_integer());
    record.bytes_done = read_count(r.integer());
    record.bytes_total = read_count(r.optional_integer());
    record.message = r.text();
    record.error = r.optional_text();
    record.created_at = r.integer();
    record.started_at = r.optional_integer();
    record.updated_at = r.integer();
    record.finished_at = r.optional_integer();
    return r.finish(std::move(record));
  });
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<OperationRecord>();
  return std::optional<OperationRecord>(std::move(rows->front()));
}

}  // namespace morvane::agent
