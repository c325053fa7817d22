#include "morvane/agent/control/enrollment.h"

#include <nlohmann/json.hpp>

#include "morvane/agent/certificates/console_signing.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/base/crypto/sha256.h"
#include "morvane/base/text/utf8.h"
#include "morvane/base/time/clock.h"
#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/transport/clock_check.h"

namespace morvane::agent {
namespace {

using catalog::Database;
namespace pb = protocol::pb;

grpc::Status status(grpc::StatusCode code, std::string_view message) { return grpc::Status(code, std::string(message)); }

catalog::Blob blob_of(const base::Sha256Digest& digest) { return catalog::Blob(digest.begin(), digest.end()); }

// The longest White_Space sequence in UTF-8.
constexpr std::size_t kLongestWhiteSpace = 3;

struct Enrolment {
  catalog::Blob code_digest;
  std::string_view console_id;  // as received
  std::string_view name;        // trimmed
  catalog::Blob certificate_sha;
  std::int64_t expires_at = 0;
};

// The whole write of an enrolment, on one transaction; the caller holds the
// agent writer. Checking and using up the code are one statement, so two
// enrolments with one code cannot both pass.
AgentResult<void> record_enrolment(const AgentStore& store, Database& db, const Enrolment& e) {
  auto tx = catalog::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  if (auto used = catalog::run_cached(db, "DELETE FROM pairing_tokens WHERE digest=?1 AND expires_at>=?2",
                                      e.code_digest, store.now_secs());
      !used) {
    return fail(used.error());
  }
  if (db.changes() != 1) return fail(AgentError::other(std::string(kPairCodeRefused)));
  // The console row first: certificates and cursors refer to it.
  if (auto upserted = catalog::run_cached(
          db,
          "INSERT INTO consoles(console_id,name,certificate_sha,paired_at) VALUES(?1,?2,?3,?4) "
          "ON CONFLICT(console_id) DO UPDATE SET name=excluded.name, certificate_sha=excluded.certificate_sha, "
          "paired_at=excluded.paired_at, revoked_at=NULL, last_seen_at=NULL",
          e.console_id, e.name, e.certificate_sha, store.now_secs());
      !upserted) {
    return fail(upserted.error());
  }
  for (std::string_view sql : {"DELETE FROM console_sync_cursors WHERE console_id=?1",
                               "DELETE FROM console_certificates WHERE console_id=?1"}) {
    if (auto cleared = catalog::run_cached(db, sql, e.console_id); !cleared) return fail(cleared.error());
  }
  if (auto recorded = catalog::run_cached(
          db, "INSERT INTO console_certificates(console_id,certificate_sha,issued_at,expires_at) VALUES(?1,?2,?3,?4)",
          e.console_id, e.certificate_sha, store.now_secs(), e.expires_at);
      !recorded) {
    return fail(recorded.error());
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return {};
}

}  // namespace

std::string normalize_pair_code(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  std::size_t i = 0;
  while (i < typed.size()) {
    // A window as long as the longest white-space sequence: trimming it
    // tells whether one starts here without rescanning the rest.
    const std::string_view window = typed.substr(i, kLongestWhiteSpace);
    const std::string_view kept = base::trim_unicode_whitespace(window);
    const std::size_t leading = kept.empty() ? window.size() : static_cast<std::size_t>(kept.data() - window.data());
    if (leading > 0) {
      i += leading;
      continue;
    }
    const char c = typed[i++];
    if (c == '-') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::expected<pb::EnrollResponse, grpc::Status> enroll_console(const ControlService& service, const GateCall& call,
                                                              PeerTasks& tasks, const pb::EnrollRequest& request) {
  const AgentStore& store = service.store;
  const base::WallClock& wall = *store.shared->clocks.wall;
  // Presence alone: a certificate this agent never issued is refused alike.
  if (call.client_certificate) {
    return std::unexpected(status(grpc::StatusCode::FAILED_PRECONDITION, kAlreadyAuthenticated));
  }
  if (auto clock = protocol::check_request_clock(call.clock_header, base::unix_ms_of(wall)); !clock) {
    return std::unexpected(clock.error().status());
  }
  if (!service.tls) {
    return std::unexpected(status(grpc::StatusCode::INTERNAL, "the agent has no certificate authority"));
  }
  auto issued = sign_console_csr(*service.tls, request.csr_pem(), wall);
  if (!issued) {
    // A console can mend its own request, not the agent's CA.
    const bool callers_fault = issued.error().message() == kInvalidConsoleRequest;
    return std::unexpected(callers_fault
                               ? status(grpc::StatusCode::INVALID_ARGUMENT, issued.error().message())
                               : internal_status(issued.error()));
  }
  const std::string_view name = base::trim_unicode_whitespace(request.console_name());
  if (base::trim_unicode_whitespace(request.console_id()).empty() || name.empty()) {
    return std::unexpected(status(grpc::StatusCode::PERMISSION_DENIED, kConsoleIdAndNameRequired));
  }
  if (issued->expires_at <= store.now_secs()) {
    return std::unexpected(status(grpc::StatusCode::PERMISSION_DENIED, kEnrolledCertificateExpired));
  }
  // Read before the code is used: a failure after the commit would leave the
  // console enrolled and its code spent while the caller is told it failed.
  auto config = load_agent_config(store);
  if (!config) return std::unexpected(internal_status(config.error()));

  const std::string code = normalize_pair_code(request.token());
  const Enrolment enrolment{.code_digest = blob_of(base::sha256(std::string_view(code))),
                            .console_id = request.console_id(),
                            .name = name,
                            .certificate_sha = blob_of(base::sha256(issued->certificate_der)),
                            .expires_at = issued->expires_at};
  // The guard outlives the connection: the lock is released after it closes.
  auto written = write_agent_db(store, [&](Database& db) { return record_enrolment(store, db, enrolment); });
  if (!written) return std::unexpected(status(grpc::StatusCode::PERMISSION_DENIED, written.error().message()));

  log_event(store.events(), "info", "console_enrolled", {{"console_id", request.console_id()}});
  if (request.has_pair_back()) {
    const pb::PairBack& back = request.pair_back();
    tasks.pair_back(store, PairBackTask{.agent_id = request.console_id(),
                                        .endpoints = {back.endpoints().begin(), back.endpoints().end()},
                                        .fingerprint = back.fingerprint(),
                                        .pair_code = back.pair_code()});
  }

  pb::EnrollResponse answer;
  answer.set_agent_id(std::move(config->id));
  answer.set_agent_name(std::move(config->name));
  answer.set_client_certificate_pem(std::move(issued->certificate_pem));
  answer.set_ca_certificate_pem(service.tls->ca_certificate_pem);
  *answer.mutable_protocol() = protocol::served_protocol_range();
  answer.set_client_certificate_expires_at(issued->expires_at);
  return answer;
}

}  // namespace morvane::agent
