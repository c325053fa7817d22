/*
 * Builds the list of paired agents from the controller database. One query reads every agent row,
 * then each agent gets a count of its pending commands and its published folders, each folder
 * joined with its attachment in the given library directory. RowReader walks a row's columns in
 * order and keeps the first read error, so each mapping block reads straight through and checks
 * once at the end. Any database or column failure aborts the whole list with its text, while
 * malformed JSON in the access-root, stats or bin-folder columns yields an empty or absent value
 * instead.
 */
#include "morvane/desktop/agents/agent_list.h"

#include <algorithm>
#include <limits>

#include "morvane/base/json/json_reader.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/controller_errors.h"

namespace morvane::desktop {
namespace {

// The agent on this computer first; agent_id only settles equal names, so
// the order never depends on how SQLite happened to store the rows.
constexpr std::string_view kSelectAgents =
    "SELECT agent_id, name, connection_kind, endpoint, hostname, os, architecture, version, data_version, "
    "scan_state, status, last_seen_at, last_error, bytes_sent, bytes_received, session_bytes_sent, "
    "session_bytes_received, client_cert_expires_at, last_poll_at, poll_failures, next_poll_at, managed, "
    "thumbnail_format, thumbnail_quality, sync_warning, database_version, database_migration, paused, "
    "dino_enabled, timing_logs, fast_mode, bin_folders FROM agents "
    "ORDER BY managed DESC, name COLLATE NOCASE, agent_id";

// COUNT(*) yields exactly one row even when no command matches, which is why count_pending reads
// the column without checking whether the step found a row.
constexpr std::string_view kCountPending =
    "SELECT COUNT(*) FROM agent_commands WHERE agent_id=?1 AND state='pending'";

// The LEFT JOIN keeps every folder of the agent whether or not it is attached; source_id and
// access_root come back NULL when no attachment exists for this library_dir (?2). Ordering by path
// and then folder_id keeps the list stable.
constexpr std::string_view kSelectFolders =
    "SELECT f.folder_id, f.path, f.label, f.suggested_access_roots, f.scan_interval_seconds, f.last_scanned_at, "
    "f.data_version, f.scan_state, a.source_id, a.access_root, f.volume_label, f.stats_json "
    "FROM agent_folders f LEFT JOIN agent_attachments a "
    "ON a.agent_id = f.agent_id AND a.folder_id = f.folder_id AND a.library_dir = ?2 "
    "WHERE f.agent_id = ?1 ORDER BY f.path, f.folder_id";

using Unexpected = std::unexpected<std::string>;

// Stored signed integers become unsigned counts without wrapping: -3 becomes 0, while 42 stays 42.
std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// Reads the columns of one row in order, stopping at the first failure, so
// a row maps to its record in one readable block.
class RowReader {
 public:
  // Holds a reference to the statement, so a reader lives only inside the row callback that owns
  // it.
  explicit RowReader(const catalog::Statement& stmt) : stmt_(stmt) {}

  // The column index advances even after an error, so the reads keep their positions. Once an
  // error is recorded, every later call returns a default T without touching the statement. For
  // example, if column 3 fails, columns 4 onward yield T{} and error() keeps column 3's text.
  template <class T>
  T next() {
    const int col = col_++;
    if (error_) return T{};
    auto value = stmt_.get<T>(col);
    if (!value) {
      error_ = database_text(value.error());
      return T{};
    }
    return std::move(*value);
  }
  std::uint64_t count() { return non_negative(next<std::int64_t>()); }
  // Any nonzero integer reads as true.
  bool flag() { return next<std::int64_t>() != 0; }

  const std::optional<std::string>& error() const { return error_; }

 private:
  const catalog::Statement& stmt_;
  int col_ = 0;
  std::optional<std::string> error_;
};

// Accepts only a JSON array made wholly of strings. Unparsable text, a non-array or a single
// non-string item gives an empty list rather than a partial one, so ["a",1] yields {}.
std::vector<std::string> read_access_roots(std::string_view stored) {
  auto value = base::read_json_as<nlohmann::json>(stored);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> roots;
  for (const auto& item : *value) {
    if (!item.is_string()) return {};
    roots.push_back(item.get<std::string>());
  }
  return roots;
}

// A NULL column and unparsable text both give no stats; any valid JSON value passes through, not
// only an object.
std::optional<nlohmann::json> read_stats(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  // Objects of nlohmann::json keep their keys sorted, which is the order the
  // page is promised; a key written twice keeps its last value.
  auto value = base::read_json_as<nlohmann::json>(*stored, {.repeated_keys = base::RepeatedKeys::last_wins});
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::expected<std::uint64_t, std::string> count_pending(catalog::Database& db, const std::string& agent_id) {
  auto stmt = db.prepare(kCountPending);
  if (!stmt) return Unexpected(database_text(stmt.error()));
  stmt->bind(1, agent_id);
  auto row = stmt->step();
  if (!row) return Unexpected(database_text(row.error()));
  auto count = stmt->get<std::int64_t>(0);
  if (!count) return Unexpected(database_text(count.error()));
  return non_negative(*count);
}

// Collects one PublishedFolder per row. The first column error is kept in failure, and the early
// return at the top of the callback makes every later row a no-op.
std::expected<std::vector<PublishedFolder>, std::string> read_folders(catalog::Database& db,
                                                                      const std::string& agent_id,
                                                                      std::string_view library_dir) {
  auto stmt = db.prepare(kSelectFolders);
  if (!stmt) return Unexpected(database_text(stmt.error()));
  stmt->bind(1, agent_id).bind(2, library_dir);
  std::vector<PublishedFolder> folders;
  std::optional<std::string> failure;
  auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) {
    if (failure) return;
    RowReader r(row);
    PublishedFolder f;
    f.id = r.next<std::string>();
    f.path = r.next<std::string>();
    f.label = r.next<std::string>();
    f.suggested_access_roots = read_access_roots(r.next<std::string>());
    f.scan_interval_seconds = r.count();
    f.last_scanned_at = r.next<std::int64_t>();
    f.data_version = r.count();
    f.scan_state = r.next<std::string>();
    f.source_id = r.next<std::optional<std::int64_t>>();
    // A folder counts as attached exactly when the join found an attachment with a non-NULL
    // source_id.
    f.attached = f.source_id.has_value();
    f.access_root = r.next<std::optional<std::string>>();
    f.volume_label = r.next<std::optional<std::string>>();
    f.stats = read_stats(r.next<std::optional<std::string>>());
    if (r.error()) {
      failure = r.error();
      return;
    }
    folders.push_back(std::move(f));
  });
  // A failure of the iteration itself is reported ahead of a column failure caught inside the
  // callback.
  if (!read) return Unexpected(database_text(read.error()));
  if (failure) return Unexpected(std::move(*failure));
  return folders;
}

}  // namespace

// Reads four optional string members from a JSON object. A missing key leaves its field at the
// default, but input that is not an object, or any present key whose value is not a string,
// discards every field. So {"binKind":"x"} sets only bin_kind, while {"binKind":"x","binPath":2}
// returns an empty AgentBinFolders.
AgentBinFolders read_bin_folders(std::string_view stored) {
  auto value = base::read_json_as<nlohmann::json>(stored);
  if (!value || !value->is_object()) return {};
  AgentBinFolders folders;
  for (auto [key, field] : {std::pair{"binKind", &folders.bin_kind}, {"binPath", &folders.bin_path},
                            {"binDefaultPath", &folders.bin_default_path}, {"stagePath", &folders.stage_path}}) {
    const auto member = value->find(key);
    if (member == value->end()) continue;
    if (!member->is_string()) return {};
    *field = member->get<std::string>();
  }
  return folders;
}

std::expected<std::vector<RemoteAgent>, std::string> list_agents(catalog::Database& db,
                                                                std::string_view library_dir) {
  std::vector<RemoteAgent> agents;
  {
    auto stmt = db.prepare(kSelectAgents);
    if (!stmt) return Unexpected(database_text(stmt.error()));
    std::optional<std::string> failure;
    auto read = catalog::for_each_row(*stmt, [&](const catalog::Statement& row) {
      if (failure) return;
      RowReader r(row);
      RemoteAgent a;
      a.id = r.next<std::string>();
      a.name = r.next<std::string>();
      a.connection_kind = r.next<std::string>();
      a.endpoint = r.next<std::string>();
      a.hostname = r.next<std::string>();
      a.os = r.next<std::string>();
      a.architecture = r.next<std::string>();
      a.version = r.next<std::string>();
      a.data_version = r.count();
      a.scan_state = r.next<std::string>();
      a.status = r.next<std::string>();
      a.last_seen_at = r.next<std::optional<std::int64_t>>();
      a.last_error = r.next<std::optional<std::string>>();
      a.bytes_sent = r.count();
      a.bytes_received = r.count();
      a.session_bytes_sent = r.count();
      a.session_bytes_received = r.count();
      a.certificate_expires_at = r.next<std::int64_t>();
      a.last_poll_at = r.next<std::optional<std::int64_t>>();
      // Saturates instead of wrapping: a stored 5000000000 becomes 4294967295.
      a.poll_failures = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(r.count(), std::numeric_limits<std::uint32_t>::max()));
      a.next_poll_at = r.next<std::int64_t>();
      a.managed = r.flag();
      a.thumbnail_format = r.next<std::string>();
      // The value is clamped before narrowing to a byte, so 0 reads as 1 and 250 reads as 100.
      a.thumbnail_quality = static_cast<std::uint8_t>(std::clamp<std::int64_t>(r.next<std::int64_t>(), 1, 100));
      a.sync_warning = r.next<std::optional<std::string>>();
      a.database_version = r.next<std::string>();
      a.database_migration = r.next<std::string>();
      a.paused = r.flag();
      a.dino_enabled = r.flag();
      a.timing_logs = r.flag();
      a.fast_mode = r.flag();
      a.bin_folders = read_bin_folders(r.next<std::string>());
      if (r.error()) {
        failure = r.error();
        return;
      }
      agents.push_back(std::move(a));
    });
    if (!read) return Unexpected(database_text(read.error()));
    if (failure) return Unexpected(std::move(*failure));
  }
  // Each agent costs two more queries, run in the order of the select. The first failure discards
  // the agents already filled in.
  for (auto& agent : agents) {
    auto pending = count_pending(db, agent.id);
    if (!pending) return Unexpected(std::move(pending.error()));
    agent.pending_commands = *pending;
    auto folders = read_folders(db, agent.id, library_dir);
    if (!folders) return Unexpected(std::move(folders.error()));
    agent.folders = std::move(*folders);
  }
  return agents;
}

}  // namespace morvane::desktop
