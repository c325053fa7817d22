#include "morvane/agent/verify/archive_verify_methods.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "morvane/agent/rows/row_readers.h"
#include "morvane/agent/sync_state/sync_state.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

pb::CommandReceipt receipt(const pb::ArchiveVerifyRequest& request, bool accepted, std::string message) {
  pb::CommandReceipt out;
  out.set_request_id(request.request_id());
  out.set_accepted(accepted);
  out.set_message(std::move(message));
  return out;
}

std::uint64_t unsigned_count(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::int64_t report_limit(std::uint32_t asked) {
  if (asked == 0) return kDefaultReportFindings;
  return std::min(asked, kMaxReportFindings);
}

void fill_status(pb::ArchiveVerifyReport& report, const VerificationStatus& status) {
  report.set_run_id(status.run_id);
  report.set_phase(status.state);
  report.set_started_at(status.started_at);
  report.set_finished_at(status.finished_at.value_or(0));
  report.set_total(unsigned_count(status.total));
  report.set_checked(unsigned_count(status.checked));
  report.set_bytes_total(unsigned_count(status.bytes_total));
  report.set_bytes_checked(unsigned_count(status.bytes_checked));
  report.set_verified(unsigned_count(status.verified));
  report.set_missing(unsigned_count(status.missing));
  report.set_modified(unsigned_count(status.modified));
  report.set_corrupted(unsigned_count(status.corrupted));
  report.set_unreadable(unsigned_count(status.unreadable));
  report.set_offline(unsigned_count(status.offline));
  report.set_unhashed(unsigned_count(status.unhashed));
  report.set_message(status.message);
}

// The findings of the selected run: those stored under its id, and those
// recorded outside any run since it started (all of them without a run).
AgentResult<void> fill_findings(pb::ArchiveVerifyReport& report, const AgentStore& store, std::string_view run_id,
                                std::int64_t since, std::int64_t limit) {
  auto db = open_catalog_read_only(store.catalog_path);
  if (!db) return std::unexpected(std::move(db.error()));
  // The same condition as the listing, copies of peers' findings left out.
  auto counted = db->prepare(
      "SELECT COUNT(*) FROM integrity_findings WHERE owner_id = 0 AND ((run_id=?1 AND ?1<>'') OR (run_id='' AND "
      "found_at>=?2))");
  if (!counted) return fail(counted.error());
  counted->bind(1, run_id).bind(2, since);
  auto row = counted->step();
  if (!row) return fail(row.error());
  report.set_finding_count(*row ? unsigned_count(counted->column_int64(0)) : 0);

  auto findings = list_integrity_findings(*db, run_id, since, limit);
  if (!findings) return std::unexpected(std::move(findings.error()));
  for (const IntegrityFindingRow& f : *findings) {
    pb::IntegrityFinding* out = report.add_findings();
    out->set_folder_id(f.folder_id);
    out->set_file_uuid(f.file_uuid);
    out->set_rel_path(f.rel_path);
    out->set_state(std::string(base::integrity_state_text(f.state)));
    out->set_message(f.message);
    if (f.expected_digest) out->set_expected_digest(f.expected_digest->data(), f.expected_digest->size());
    if (f.observed_digest) out->set_observed_digest(f.observed_digest->data(), f.observed_digest->size());
    out->set_found_at(f.found_at);
  }
  return {};
}

}  // namespace

std::expected<pb::CommandReceipt, grpc::Status> start_archive_verify(const ControlService& service,
                                                                     ArchiveVerifier& verifier, const GateCall& call,
                                                                     const pb::ArchiveVerifyRequest& request) {
  return run_gated(service, call, request,
                   [&](const ConsoleTraffic&) -> std::expected<pb::CommandReceipt, grpc::Status> {
                     const std::vector<std::string> ids(request.folder_ids().begin(), request.folder_ids().end());
                     auto started = verifier.start(ids);
                     if (!started) {
                       return std::unexpected(
                           grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, started.error().message()));
                     }
                     return receipt(request, started->accepted, std::move(started->message));
                   });
}

std::expected<pb::ArchiveVerifyReport, grpc::Status> get_archive_verify(const ControlService& service,
                                                                        const ArchiveVerifier& verifier,
                                                                        const GateCall& call,
                                                                        const pb::ArchiveVerifyRequest& request) {
  return run_gated(service, call, request,
                   [&](const ConsoleTraffic&) -> std::expected<pb::ArchiveVerifyReport, grpc::Status> {
                     pb::ArchiveVerifyReport report;
                     report.set_phase("idle");
                     const std::optional<VerificationStatus> live = verifier.current_status();
                     // The findings always follow the latest recorded run,
                     // which is the active one once its row is in.
                     auto latest = latest_verification_run(service.store.catalog_path);
                     if (!latest) return std::unexpected(internal_status(latest.error()));
                     if (live) fill_status(report, *live);
                     else if (*latest) fill_status(report, **latest);
                     const std::string run_id = *latest ? (*latest)->run_id : std::string();
                     const std::int64_t since = *latest ? (*latest)->started_at : 0;
                     if (auto filled = fill_findings(report, service.store, run_id, since,
                                                     report_limit(request.finding_limit()));
                         !filled) {
                       return std::unexpected(internal_status(filled.error()));
                     }
                     return report;
                   });
}

std::expected<pb::CommandReceipt, grpc::Status> cancel_archive_verify(const ControlService& service,
                                                                      ArchiveVerifier& verifier, const GateCall& call,
                                                                      const pb::ArchiveVerifyRequest& request) {
  return run_gated(service, call, request,
                   [&](const ConsoleTraffic&) -> std::expected<pb::CommandReceipt, grpc::Status> {
                     return receipt(request, true, verifier.cancel());
                   });
}

}  // namespace morvane::agent
