/*
 * Checks requested files against the catalog and, where needed, against their content on disk, for
 * a console call. verify_files opens the folder map and a read-only catalog, then handles each
 * locator in turn. A refused or non-local file is reported without reading it, and so is a stale
 * console digest. Any other file is hashed through verify_file_content, and its integrity findings
 * are collected. The findings are recorded once the catalog is closed. verify_files_body runs this
 * inside run_gated after a batch-size check, and logs how many files were not verified.
 */
#include "morvane/agent/control/verify_files.h"

#include <algorithm>
#include <variant>

#include "morvane/agent/control/file_batch.h"
#include "morvane/agent/file_lookup/file_lookup.h"
#include "morvane/agent/sync_state/sync_state.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;
using base::IntegrityState;

// Only uuid, state and message are set here; the observed and catalog fields are left for the
// caller to fill in.
pb::FileCheck check_of(const std::string& uuid, std::string_view state, std::string_view message) {
  pb::FileCheck check;
  check.set_file_uuid(uuid);
  check.set_state(std::string(state));
  check.set_message(std::string(message));
  return check;
}

}  // namespace

AgentResult<std::vector<pb::FileCheck>> verify_files(const AgentStore& store,
                                                     const google::protobuf::RepeatedPtrField<pb::FileLocator>& files) {
  // Both the folder map and the catalog must open before any file is looked at; if either fails,
  // the whole call fails with no partial results.
  auto folders = map_agent_folders(store);
  if (!folders) return fail(std::move(folders.error()));
  auto db = open_catalog_read_only(store.catalog_path);
  if (!db) return fail(std::move(db.error()));

  std::vector<pb::FileCheck> results;
  // These two vectors build up across the loop and are written in one call after the catalog is
  // closed.
  std::vector<IntegrityFindingRow> findings;
  std::vector<std::int64_t> verified;
  for (const pb::FileLocator& locator : files) {
    auto located = resolve_file_locator(*db, *folders, locator);
    // A locator that cannot be resolved is reported as "unknown" with the refusal reason, and it
    // carries no catalog digest.
    if (const auto* refusal = std::get_if<LocatorRefusal>(&located)) {
      results.push_back(check_of(locator.file_uuid(), "unknown", refusal->reason));
      continue;
    }
    const LocatedFile& found = std::get<LocatedFile>(located);
    const std::optional<catalog::Blob> digest = catalogued_digest(found.file);
    pb::FileCheck check;
    // A file whose availability is not "local" is never read.
    if (found.file.availability != "local") {
      check = check_of(locator.file_uuid(), "unknown", kNotLocal);
    } else if (!locator.expected_digest().empty() &&
               (!digest || std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()) !=
                               locator.expected_digest())) {
      // Reached only when the console sent a non-empty expected digest and the catalog has no
      // digest or a different one; the file is not read. An empty expected digest skips this test.
      check = check_of(locator.file_uuid(), "modified", kConsoleDigestStale);
    } else {
      // A negative catalogued size is clamped before the unsigned cast, so -1 becomes 0.
      const catalog::ExpectedFile expected{
          digest, static_cast<std::uint64_t>(std::max<std::int64_t>(found.file.size, 0)), found.file.mtime_ms};
      const catalog::FileCheckOutcome outcome =
          catalog::verify_file_content(found.folder.source.path, found.file.rel_path, expected);
      check = check_of(locator.file_uuid(), base::integrity_state_text(outcome.state), outcome.message);
      // Observed size and digest are attached only for these three states, even if the outcome
      // carries them for another state.
      const bool measured = outcome.state == IntegrityState::Verified || outcome.state == IntegrityState::Corrupted ||
                            outcome.state == IntegrityState::Modified;
      if (measured && outcome.size) check.set_observed_size(*outcome.size);
      if (measured && outcome.digest) {
        check.set_observed_digest(
            std::string(reinterpret_cast<const char*>(outcome.digest->data()), outcome.digest->size()));
      }
      make_integrity_finding(found.folder.folder_id, found.file, outcome, store.now_secs(), verified, findings);
    }
    // Set on every resolved file that has a catalog digest, including the not-local and
    // stale-digest cases.
    if (digest) check.set_catalog_digest(std::string(reinterpret_cast<const char*>(digest->data()), digest->size()));
    results.push_back(std::move(check));
  }
  // Closed before record_verification_findings, which goes through the store.
  db->close();
  // If recording fails, every result computed above is discarded.
  if (auto recorded = record_verification_findings(store, "", verified, findings); !recorded) {
    return fail(std::move(recorded.error()));
  }
  return results;
}

std::expected<pb::VerifyFilesResponse, grpc::Status> verify_files_body(const ControlService& service,
                                                                       const GateCall& call,
                                                                       const pb::VerifyFilesRequest& request) {
  return run_gated(
      service, call, request, [&](const ConsoleTraffic&) -> std::expected<pb::VerifyFilesResponse, grpc::Status> {
        // The batch is checked before any catalog work; a batch over kVerifyBatchLimit returns its
        // status unchanged.
        if (auto batch = check_file_batch(request.files(), kVerifyBatchLimit); !batch) {
          return std::unexpected(std::move(batch.error()));
        }
        auto results = verify_files(service.store, request.files());
        if (!results) return std::unexpected(internal_status(results.error()));
        pb::VerifyFilesResponse answer;
        std::int64_t not_verified = 0;
        for (auto& check : *results) {
          // "offline" counts as verified here. For example, verified, offline and modified give
          // not_verified = 1.
          if (check.state() != "verified" && check.state() != "offline") ++not_verified;
          *answer.add_results() = std::move(check);
        }
        log_event(
            service.store.events(), "info", "files_verified",
            {{"console_id", request.console_id()}, {"files", answer.results_size()}, {"not_verified", not_verified}});
        return answer;
      });
}

}  // namespace morvane::agent
