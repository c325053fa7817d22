/*
 * Runs one health check of an agent and records the result in the controller database. check_agent
 * serializes checks per data folder and agent through AgentCheckLocks. It runs the sync step, then
 * the optional mesh-pair and folder-mapping steps, and store_outcome writes an event and the
 * agents row in one transaction. Success resets the failure count and schedules the next poll
 * after kSuccessfulCheckInterval. A failure raises the count, picks a status through failed_check,
 * and delays the next poll with poll_retry_delay's doubling backoff.
 */
#include "morvane/desktop/agents/agent_check.h"

#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "morvane/base/crypto/siphash.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/controller_errors.h"
#include "morvane/desktop/agents/agent_events.h"

namespace morvane::desktop {
namespace {

// Below four consecutive failures the delay is an exact power of two; from the fourth on it is
// spread.
constexpr std::uint32_t kSpreadFromFailure = 4;
// Caps the exponent at 9 (at most 512 before the kMaxRetryDelay clamp), so the shift stays small
// however large the failure count grows.
constexpr std::uint32_t kMaxDoublings = 9;

// A successful check sets poll_failures back to 0.
constexpr std::string_view kStoreSuccess =
    "UPDATE agents SET status=?2, last_poll_at=?3, poll_failures=0, next_poll_at=?4, last_error=?5 "
    "WHERE agent_id=?1";
// Runs inside the same transaction, after the event insert.
constexpr std::string_view kReadBookkeeping =
    "SELECT poll_failures, status, client_cert_expires_at FROM agents WHERE agent_id=?1";
constexpr std::string_view kStoreFailure =
    "UPDATE agents SET status=?2, last_poll_at=?3, poll_failures=?4, next_poll_at=?5, last_error=?6 "
    "WHERE agent_id=?1";

// One mutex per agent (and data folder) while some check of it runs or
// waits; entries go once nobody holds them.
class AgentCheckLocks {
 public:
  // First drops entries whose mutex no caller holds any more, so the map only keeps keys with a
  // running or waiting check. Callers with the same key then share one mutex for as long as any of
  // them holds it.
  std::shared_ptr<std::mutex> lock_for(const std::string& key) {
    std::lock_guard guard(mutex_);
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    // For a new key, operator[] adds an empty weak_ptr whose lock() is null, so a fresh mutex is
    // made.
    auto& slot = locks_[key];
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      slot = lock;
    }
    return lock;
  }

 private:
  // Guards only the map, not the checks themselves.
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// A function-local static: one table per process, built on first use, and C++ makes that first
// initialization thread-safe.
AgentCheckLocks& check_locks() {
  static AgentCheckLocks locks;
  return locks;
}

// Writes fixed-width little-endian bytes so the hash key does not depend on host byte order; for
// example, 5 with 4 bytes becomes 05 00 00 00.
void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The bookkeeping transaction of one check; nothing of it stays on failure.
std::expected<void, std::string> store_outcome(const std::filesystem::path& data_folder, std::string_view agent_id,
                                               const SyncOutcome& outcome, std::int64_t now,
                                               std::chrono::steady_clock::time_point started,
                                               const CheckClocks& clocks) {
  auto db = open_controller_db(data_folder);
  if (!db) return std::unexpected(std::move(db.error()));
  auto tx = catalog::Transaction::begin(*db, catalog::TransactionMode::Deferred);
  if (!tx) return std::unexpected(database_text(tx.error()));

  // The event detail is the error text on failure, the renewal note on a success that has one, and
  // nothing otherwise.
  std::optional<std::string_view> detail;
  if (!outcome) {
    detail = outcome.error();
  } else if (outcome->renewal_note) {
    detail = *outcome->renewal_note;
  }
  // The event first: it takes the write lock, so the read below sees the
  // row as no other writer can change it before the commit.
  if (auto event = insert_agent_event(*db, agent_id, kEventConnect, outcome.has_value(),
                                      elapsed_ms(started, clocks.steady), 0, detail, clocks.wall);
      !event) {
    return std::unexpected(std::move(event.error()));
  }

  if (outcome) {
    auto stored = catalog::run_cached(*db, kStoreSuccess, agent_id, kStatusOnline, now,
                                      now + kSuccessfulCheckInterval, outcome->renewal_note);
    if (!stored) return std::unexpected(database_text(stored.error()));
  } else {
    auto stmt = db->prepare(kReadBookkeeping);
    if (!stmt) return std::unexpected(database_text(stmt.error()));
    stmt->bind(1, agent_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(database_text(row.error()));
    // If the agent has no row, the error is returned before commit.
    if (!*row) return std::unexpected(std::string(kNoRowsText));
    auto failures = stmt->get<std::int64_t>(0);
    auto status = stmt->get<std::string>(1);
    auto expires = stmt->get<std::int64_t>(2);
    if (!failures) return std::unexpected(database_text(failures.error()));
    if (!status) return std::unexpected(database_text(status.error()));
    if (!expires) return std::unexpected(database_text(expires.error()));
    stmt->reset();
    // Turns the stored counters and this error into the next row values.
    const FailedCheck next = failed_check(*failures, *status, *expires, outcome.error(), agent_id, now);
    auto stored = catalog::run_cached(*db, kStoreFailure, agent_id, next.status, now, next.failures,
                                      next.next_poll_at, next.message);
    if (!stored) return std::unexpected(database_text(stored.error()));
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(database_text(committed.error()));
  return {};
}

}  // namespace

// upgrade-required and revoked are kept whatever the failure count. Any other status is online
// below kFailuresBeforeOffline failures and offline from it on.
std::string next_agent_status(std::string_view stored_status, std::uint32_t failures) {
  if (stored_status == kStatusUpgradeRequired || stored_status == kStatusRevoked) return std::string(stored_status);
  return std::string(failures < kFailuresBeforeOffline ? kStatusOnline : kStatusOffline);
}

std::int64_t poll_retry_delay(std::string_view agent_id, std::uint32_t failures, std::int64_t now) {
  // Failure counts 0 and 1 both use exponent 0. With failures = 3, doublings = 2 and the delay is
  // 4 before the cap.
  const std::uint32_t doublings = std::min(failures == 0 ? 0 : failures - 1, kMaxDoublings);
  std::int64_t delay = std::min<std::int64_t>(std::int64_t{1} << doublings, kMaxRetryDelay);
  if (failures < kSpreadFromFailure) return delay;

  // Agents that failed together come back at different moments, and the
  // same check always computes the same moment.
  std::string key(agent_id);
  // A separator byte between the agent id and the numbers that follow it.
  key.push_back('\xff');
  append_le(key, failures, 4);
  append_le(key, static_cast<std::uint64_t>(now), 8);
  const std::uint64_t h = base::siphash13(key);
  // The jitter half-width j is a fifth of the delay, at least 1, and the result lands in [delay-j,
  // delay+j]. With failures = 5 the delay is 16 (if kMaxRetryDelay allows it), j = 3, and h % 7
  // gives 13..19.
  const std::int64_t j = std::max<std::int64_t>(delay / 5, 1);
  delay = delay - j + static_cast<std::int64_t>(h % static_cast<std::uint64_t>(2 * j + 1));
  // The spread can push a capped delay above kMaxRetryDelay, so the result is clamped back into
  // 1..kMaxRetryDelay.
  return std::clamp<std::int64_t>(delay, 1, kMaxRetryDelay);
}

FailedCheck failed_check(std::int64_t stored_failures, std::string_view stored_status,
                         std::int64_t certificate_expires_at, std::string_view sync_error, std::string_view agent_id,
                         std::int64_t now) {
  FailedCheck out;
  // A negative stored count counts as 0. Taking the min with max-1 before adding 1 makes the
  // counter stop at the uint32 maximum instead of wrapping to 0; for example, stored 4 becomes 5.
  const std::uint64_t previous = stored_failures < 0 ? 0 : static_cast<std::uint64_t>(stored_failures);
  out.failures = static_cast<std::uint32_t>(std::min<std::uint64_t>(previous, std::numeric_limits<std::uint32_t>::max() - 1) + 1);

  // The protocol mark is tested first, so an error holding both marks gives upgrade-required.
  if (sync_error.find(kIncompatibleProtocolMark) != std::string_view::npos) {
    out.status = kStatusUpgradeRequired;
  } else if (sync_error.find(kNotAuthorizedMark) != std::string_view::npos) {
    out.status = kStatusRevoked;
  } else {
    out.status = next_agent_status(stored_status, out.failures);
  }

  // An expired certificate's message wins over every status message. Below the offline threshold,
  // with an ordinary status, no message is assigned.
  if (certificate_expires_at <= now) {
    out.message = kCertificateExpiredMessage;
  } else if (out.status == kStatusRevoked) {
    out.message = kRevokedMessage;
  } else if (out.status == kStatusUpgradeRequired) {
    out.message = kIncompatibleMessage;
  } else if (out.failures >= kFailuresBeforeOffline) {
    out.message = "Could not reach this agent in " + std::to_string(out.failures) + " consecutive checks.";
  }
  // The retry delay uses the new failure count.
  out.next_poll_at = now + poll_retry_delay(agent_id, out.failures, now);
  return out;
}

std::expected<void, std::string> check_agent(const std::filesystem::path& data_folder, std::string_view agent_id,
                                             const AgentCheckSteps& steps, const CheckClocks& clocks) {
  // The NUL between folder and agent id stops different pairs, such as "a"+"bc" and "ab"+"c", from
  // forming the same key.
  const auto lock = check_locks().lock_for(data_folder.string() + '\0' + std::string(agent_id));
  // A second check of the same agent in the same folder waits here until the first has stored its
  // outcome.
  std::lock_guard one_check_at_a_time(*lock);

  // Both clocks are read before sync, so last_poll_at and the event's duration count from the
  // start of the check.
  const std::int64_t now = base::unix_secs_of(clocks.wall);
  const auto started = clocks.steady.now();

  const SyncOutcome outcome = steps.sync(agent_id);

  // Mesh pairing runs only after a successful sync and only when the step is given. Its failure
  // becomes a separate event and does not change the outcome stored.
  if (outcome && steps.mesh_pair) {
    if (auto paired = steps.mesh_pair(agent_id); !paired) {
      record_agent_event(data_folder, agent_id, kEventMeshPair, started, 0,
                         AgentEventOutcome::failure(std::string(kMeshPairFailedPrefix) + paired.error()),
                         clocks.steady, clocks.wall);
    }
  }
  // Folder mapping runs whatever the sync outcome, and its failure is only printed to stderr.
  if (steps.map_local_folders) {
    if (auto mapped = steps.map_local_folders(agent_id); !mapped) {
      std::fprintf(stderr, "%.*s%s\n", static_cast<int>(kMapFoldersWarningPrefix.size()),
                   kMapFoldersWarningPrefix.data(), mapped.error().c_str());
    }
  }
  // A failed sync is stored rather than returned, so this reports an error only when the
  // bookkeeping itself fails.
  return store_outcome(data_folder, agent_id, outcome, now, started, clocks);
}

}  // namespace morvane::desktop
