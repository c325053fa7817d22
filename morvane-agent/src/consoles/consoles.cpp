/*
 * Keeps the agent database's console records. It issues pairing codes stored only as SHA-256
 * digests, authorizes a console by its id and certificate digest, saves per-table sync cursors,
 * and moves a folder's pending command receipts to complete or failed. Most writes go through
 * write_agent_db. Cursor saving and the last-seen update try the writer lock and skip the write
 * when it is held. The receipt helpers return the number of changed rows from db.changes().
 */
#include "morvane/agent/consoles/consoles.h"

#include "morvane/base/crypto/sha256.h"
#include "morvane/base/crypto/uuid.h"
#include "morvane/base/text/hex.h"

namespace morvane::agent {
namespace {

using catalog::Database;

// 24 random bytes, hex-encoded into a 48-character code.
constexpr std::size_t kPairCodeBytes = 24;

// Runs one statement binding first as ?1 and second as ?2 inside write_agent_db, and returns how
// many rows it changed.
AgentResult<std::int64_t> run_counting(const AgentStore& store, std::string_view sql, std::string_view first,
                                       std::string_view second) {
  return write_agent_db(store, [&](Database& db) -> AgentResult<std::int64_t> {
    if (auto done = catalog::run_cached(db, sql, first, second); !done) return fail(done.error());
    return db.changes();
  });
}

catalog::Blob blob_of(const base::Sha256Digest& digest) { return catalog::Blob(digest.begin(), digest.end()); }

}  // namespace

AgentResult<std::vector<ConsoleRow>> list_consoles(const std::filesystem::path& agent_path) {
  auto db = open_agent_db(agent_path);
  if (!db) return std::unexpected(db.error());
  return list_consoles(*db);
}

// Expired tokens are purged in the same write that inserts the new one. Only the code's digest is
// stored; the plain code is returned to the caller once.
AgentResult<std::string> create_pair_code(const AgentStore& store, std::uint64_t validity_secs) {
  std::uint8_t raw[kPairCodeBytes];
  base::secure_random_bytes(raw, sizeof raw);
  std::string code = base::to_hex(raw);
  auto stored = write_agent_db(store, [&](Database& db) -> AgentResult<void> {
    const std::int64_t now = store.now_secs();
    if (auto purged = catalog::run_cached(db, "DELETE FROM pairing_tokens WHERE expires_at < ?1", now); !purged) {
      return fail(purged.error());
    }
    // A validity beyond the signed range would wrap into the past.
    const std::uint64_t room = static_cast<std::uint64_t>(INT64_MAX - now);
    const std::int64_t expires_at = now + static_cast<std::int64_t>(std::min(validity_secs, room));
    // The digest of the code's text, as enrolment hashes what the user types.
    return from_catalog(catalog::run_cached(
        db, "INSERT INTO pairing_tokens(digest,expires_at,created_at) VALUES(?1,?2,?3)",
        blob_of(base::sha256(std::string_view(code))), expires_at, now));
  });
  if (!stored) return std::unexpected(stored.error());
  return code;
}

AgentResult<void> save_console_sync_cursor(const AgentStore& store, std::string_view console_id,
                                           std::string_view table_name, std::int64_t cursor) {
  auto guard = catalog::try_lock_writer(store.agent_lock);
  if (!guard) return fail(AgentError::from_catalog(guard.error()).wrap("lock the agent database writer"));
  // When another writer holds the lock, nothing is written and success is returned.
  if (!*guard) return {};  // a later pull saves it again
  auto db = open_agent_db(store.agent_path);
  if (!db) return std::unexpected(db.error());
  // INSERT ... SELECT ... WHERE EXISTS writes no cursor for an unknown console; for a known one a
  // repeat overwrites the cursor and read time.
  return from_catalog(catalog::run_cached(
      *db,
      "INSERT INTO console_sync_cursors (console_id, table_name, cursor, read_at) SELECT ?1, ?2, ?3, ?4 "
      "WHERE EXISTS(SELECT 1 FROM consoles WHERE console_id = ?1) ON CONFLICT(console_id, table_name) DO UPDATE "
      "SET cursor = excluded.cursor, read_at = excluded.read_at",
      console_id, table_name, cursor, store.now_secs()));
}

AgentResult<std::vector<std::string>> list_folders_with_pending_receipts(const std::filesystem::path& agent_path) {
  auto db = open_agent_db(agent_path);
  if (!db) return std::unexpected(db.error());
  return list_folders_with_pending_receipts(*db);
}

// Returns how many receipts moved from pending to complete, which is 0 when there were none.
AgentResult<std::int64_t> complete_pending_receipts(const AgentStore& store, std::string_view folder_id) {
  return write_agent_db(store, [&](Database& db) -> AgentResult<std::int64_t> {
    if (auto done = catalog::run_cached(
            db, "UPDATE command_receipts SET state='complete',message='completed' WHERE folder_id=?1 AND "
                "state='pending'",
            folder_id);
        !done) {
      return fail(done.error());
    }
    return db.changes();
  });
}

AgentResult<std::int64_t> fail_pending_receipts(const AgentStore& store, std::string_view folder_id,
                                                std::string_view message) {
  // The message is bound as ?1 and the folder id as ?2, matching run_counting's first and second.
  return run_counting(store,
                      "UPDATE command_receipts SET state='failed',message=?1 WHERE folder_id=?2 AND state='pending'",
                      message, folder_id);
}

// Authorizes a console only if it exists, is not revoked, and has a certificate whose DER SHA-256
// matches and whose expires_at is now or later. It returns the console's traffic counters.
AgentResult<ConsoleTraffic> authorize_console(const AgentStore& store, std::string_view console_id,
                                              std::span<const std::uint8_t> certificate_der) {
  auto db = open_agent_db(store.agent_path);
  if (!db) return std::unexpected(db.error());
  const catalog::Blob digest = blob_of(base::sha256(certificate_der));
  auto stmt = db->prepare(
      "SELECT c.bytes_sent,c.bytes_received FROM consoles c WHERE c.console_id=?1 AND c.revoked_at IS NULL AND "
      "EXISTS( SELECT 1 FROM console_certificates k WHERE k.console_id=c.console_id AND k.certificate_sha=?2 AND "
      "k.expires_at>=?3)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, console_id).bind(2, digest).bind(3, store.now_secs());
  auto rows = read_rows(*stmt, [](const catalog::Statement& row) -> AgentResult<ConsoleTraffic> {
    RowReader r(row);
    // Braced initialization runs left to right, so the two count() calls read bytes_sent and then
    // bytes_received.
    return r.finish(ConsoleTraffic{r.count(), r.count()});
  });
  if (!rows) return std::unexpected(rows.error());
  // Unknown, revoked and expired consoles all get the same error.
  if (rows->empty()) return fail(AgentError::other(std::string(kConsoleNotAuthorized)));

  auto guard = catalog::try_lock_writer(store.agent_lock);
  if (!guard) return fail(AgentError::from_catalog(guard.error()).wrap("lock the agent database writer"));
  // The last-seen update is skipped while another writer holds the lock; authorization still
  // succeeds.
  if (*guard) {
    if (auto seen = catalog::run_cached(*db, "UPDATE consoles SET last_seen_at=?1 WHERE console_id=?2",
                                        store.now_secs(), console_id);
        !seen) {
      return fail(seen.error());
    }
  }
  return rows->front();
}

}  // namespace morvane::agent
