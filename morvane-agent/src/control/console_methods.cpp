/*
 * Implements two gated console calls: issuing a pair code, and renewing the calling console's
 * client certificate. Renewal signs the console's CSR with the agent's certificate authority.
 * Then, under the agent writer, record_renewal runs one transaction that rechecks the caller, caps
 * the calling certificate's lifetime, records the new certificate as current and purges expired
 * certificate rows. CSR faults the caller can fix become INVALID_ARGUMENT, CA faults become
 * INTERNAL, and write refusals become PERMISSION_DENIED.
 */
#include "morvane/agent/control/console_methods.h"

#include <nlohmann/json.hpp>

#include "morvane/agent/certificates/console_signing.h"
#include "morvane/base/crypto/sha256.h"

namespace morvane::agent {
namespace {

using catalog::Database;
namespace pb = protocol::pb;

// Certificates are identified in the catalogue by the SHA-256 of their DER bytes, stored as a
// blob, and both the calling and the new certificate use this form so their rows compare.
catalog::Blob sha256_blob(std::span<const std::uint8_t> der) {
  const base::Sha256Digest digest = base::sha256(der);
  return catalog::Blob(digest.begin(), digest.end());
}

grpc::Status permission_denied(std::string message) {
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::move(message));
}

// Everything record_renewal writes, gathered before the writer lock is taken, so signing and
// hashing run outside the lock.
struct Renewal {
  std::string_view console_id;
  catalog::Blob calling_sha;
  catalog::Blob new_sha;
  std::int64_t new_expires_at = 0;
  std::int64_t now = 0;
};

// The whole write of a renewal, on one transaction; the caller holds the
// agent writer. The check repeats the gate's under the lock, so a console
// revoked since the gate renews nothing.
AgentResult<void> record_renewal(Database& db, const Renewal& r) {
  auto tx = catalog::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  // Matches only when the console is unrevoked and the certificate it called with is listed for it
  // with expires_at at or after now. An empty result fails with kRenewalNotAuthorized before
  // anything is committed.
  auto check = db.prepare(
      "SELECT 1 FROM consoles c JOIN console_certificates k ON k.console_id = c.console_id "
      "WHERE c.console_id = ?1 AND c.revoked_at IS NULL AND k.certificate_sha = ?2 AND k.expires_at >= ?3");
  if (!check) return fail(check.error());
  check->bind(1, r.console_id).bind(2, r.calling_sha).bind(3, r.now);
  auto found = check->step();
  if (!found) return fail(found.error());
  if (!*found) return fail(AgentError::other(std::string(kRenewalNotAuthorized)));
  // Resetting ends the check statement's step before the writes below run on the same connection.
  check->reset();

  // The calling certificate stays usable for at most kRenewedCallerLifeSecs more, and MIN never
  // extends it. For example, with now 1000 and a life of 300, an expiry of 1100 stays 1100, while
  // 5000 becomes 1300.
  if (auto capped = catalog::run_cached(db,
                                        "UPDATE console_certificates SET expires_at = MIN(expires_at, ?3) "
                                        "WHERE console_id = ?1 AND certificate_sha = ?2",
                                        r.console_id, r.calling_sha, r.now + kRenewedCallerLifeSecs);
      !capped) {
    return fail(capped.error());
  }
  // If the new certificate's hash is already listed for this console, the upsert refreshes its
  // issue and expiry times instead of failing on the unique pair.
  if (auto added =
          catalog::run_cached(db,
                              "INSERT INTO console_certificates (console_id, certificate_sha, issued_at, expires_at) "
                              "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (console_id, certificate_sha) "
                              "DO UPDATE SET issued_at = excluded.issued_at, expires_at = excluded.expires_at",
                              r.console_id, r.new_sha, r.now, r.new_expires_at);
      !added) {
    return fail(added.error());
  }
  // The consoles row names the newest certificate, and the renewal counts as the console being
  // seen.
  if (auto newest =
          catalog::run_cached(db, "UPDATE consoles SET certificate_sha = ?2, last_seen_at = ?3 WHERE console_id = ?1",
                              r.console_id, r.new_sha, r.now);
      !newest) {
    return fail(newest.error());
  }
  // Drops rows whose expiry is strictly before now. A row expiring exactly now survives, matching
  // the >= test of the check.
  if (auto purged = catalog::run_cached(
          db, "DELETE FROM console_certificates WHERE console_id = ?1 AND expires_at < ?2", r.console_id, r.now);
      !purged) {
    return fail(purged.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return {};
}

}  // namespace

std::expected<pb::PairCode, grpc::Status> create_console_pair_code(const ControlService& service, const GateCall& call,
                                                                   const pb::PairCodeRequest& request) {
  return run_gated(service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::PairCode, grpc::Status> {
    const AgentStore& store = service.store;
    // create_pair_code takes only the store and the validity, so its failure is reported as
    // INTERNAL rather than blamed on the request.
    auto code = create_pair_code(store, kConsolePairCodeValiditySecs);
    if (!code) return std::unexpected(internal_status(code.error()));
    log_event(
        store.events(), "info", "pair_code_created",
        {{"expires_seconds", kConsolePairCodeValiditySecs}, {"via", "console"}, {"console_id", request.console_id()}});
    pb::PairCode answer;
    answer.set_code(std::move(*code));
    // The clock is read again after the write, so the answer may name a
    // second past the stored expiry, never one before it.
    answer.set_expires_at(store.now_secs() + static_cast<std::int64_t>(kConsolePairCodeValiditySecs));
    return answer;
  });
}

std::expected<pb::RenewCertificateResponse, grpc::Status> renew_console_certificate(
    const ControlService& service, const GateCall& call, const pb::RenewCertificateRequest& request) {
  return run_gated(
      service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::RenewCertificateResponse, grpc::Status> {
        const AgentStore& store = service.store;
        // Renewal is tied to the certificate the call arrived with; without one there is no
        // calling row to check or cap.
        if (!call.client_certificate) {
          return std::unexpected(
              grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::string(kClientCertificateMissing)));
        }
        if (!service.tls) {
          return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "the agent has no certificate authority"));
        }
        auto issued = sign_console_csr(*service.tls, request.csr_pem(), *store.shared->clocks.wall);
        if (!issued) {
          // Only a fault of the caller's request is the caller's to fix; the
          // agent's own CA failing (its key gone or replaced) is not, and
          // must not send a console off to rebuild a request that is sound.
          if (issued.error().message() != kInvalidConsoleRequest) {
            return std::unexpected(internal_status(issued.error()));
          }
          return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, issued.error().message()));
        }

        const std::int64_t now = store.now_secs();
        // A certificate already expired when issued is refused before any write. For example,
        // expires_at 1000 with now 1000 is refused.
        if (issued->expires_at <= now) return std::unexpected(permission_denied(std::string(kRenewalExpiresInPast)));
        const Renewal renewal{.console_id = request.console_id(),
                              .calling_sha = sha256_blob(*call.client_certificate),
                              .new_sha = sha256_blob(issued->certificate_der),
                              .new_expires_at = issued->expires_at,
                              .now = now};
        // The guard outlives the connection, so the lock is released
        // whether the transaction committed or not, after it is closed.
        auto written = write_agent_db(store, [&](Database& db) { return record_renewal(db, renewal); });
        // Every failure of the write, whether a refused recheck or a database error, is reported
        // as PERMISSION_DENIED with the error's message.
        if (!written) return std::unexpected(permission_denied(written.error().message()));

        log_event(store.events(), "info", "console_certificate_renewed", {{"console_id", request.console_id()}});
        pb::RenewCertificateResponse answer;
        answer.set_client_certificate_pem(std::move(issued->certificate_pem));
        answer.set_expires_at(issued->expires_at);
        return answer;
      });
}

}  // namespace morvane::agent
