/*
 * Tests the start, report and cancel archive-verify methods against a real catalogue store and an
 * ArchiveVerifier. Every call first passes a gate that checks the caller's console certificate and
 * the request's protocol. The fixture registers one paired console and builds the verifier lazily
 * with a shared pause flag. Rows are written into integrity_runs and integrity_findings directly
 * with SQL, so report contents can be checked exactly. AgentControl is also exercised, both before
 * and after it is given a verifier.
 */
#include "morvane/agent/verify/archive_verify_methods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/control_fixture.h"
#include "morvane/agent/control/agent_control.h"
#include "morvane/base/executor/executor.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// The folder id that StartWatchAndCancelARun publishes and then asks the run to verify.
const std::string kFolder = "00000000-0000-4000-8000-00000000000a";

class ArchiveVerifyMethodsTest : public testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // Registering the issued console makes paired() calls pass the gate; anonymous calls still
    // fail it.
    console_ = issue("console");
    register_console("console-1", console_, console_.expires_at);
  }
  void TearDown() override {
    // The verifier was built on the fixture's store and pool, so it is destroyed before the base
    // fixture tears down.
    verifier_.reset();
    ControlTest::TearDown();
  }

  // Processing can be paused to hold a run before its first file.
  ArchiveVerifier& verifier() {
    // Built once, on first use. The pause flag is shared, so storing true later still holds the
    // run.
    if (!verifier_) {
      ArchiveVerifierOptions options;
      options.pause = pause_;
      verifier_ = std::make_unique<ArchiveVerifier>(store(), pool_, std::move(options));
    }
    return *verifier_;
  }

  // Presents the DER certificate of the console registered in SetUp, with no clock header.
  GateCall paired() const { return GateCall{.clock_header = std::nullopt, .client_certificate = console_.der()}; }

  static pb::ArchiveVerifyRequest request(std::vector<std::string> folder_ids = {}, std::uint32_t finding_limit = 0) {
    pb::ArchiveVerifyRequest out;
    out.set_console_id("console-1");
    // The gate accepts protocol 6, while protocol 5 is refused with FAILED_PRECONDITION.
    out.set_protocol(6);
    out.set_request_id("req-7");
    for (auto& id : folder_ids) out.add_folder_ids(id);
    // A limit of 0 lists 500 findings, as TheFindingLimitIsBoundedButTheCountIsNot shows.
    out.set_finding_limit(finding_limit);
    return out;
  }

  pb::ArchiveVerifyReport report(std::uint32_t finding_limit = 0) {
    auto answer = get_archive_verify(service(), verifier(), paired(), request({}, finding_limit));
    // A failed answer fails the test but still yields an empty report, so the caller's checks run
    // on.
    EXPECT_TRUE(answer) << answer.error().error_message();
    return answer.value_or(pb::ArchiveVerifyReport{});
  }

  // Owner 0 stores a NULL origin_id, meaning this agent's own run; any other owner gets origin 1.
  // Every row is 'done' with 9 total, 9 checked and 2 missing, finishing one second after it
  // starts, e.g. 200 gives finished_at 201.
  void insert_run(const std::string& run_id, std::int64_t started_at, std::int64_t owner_id = 0) {
    auto db = catalog_db();
    testing::exec(db,
                  "INSERT INTO integrity_runs (owner_id, origin_id, run_id, started_at, finished_at, state, total, "
                  "checked, missing, message) VALUES (?1, CASE WHEN ?1 = 0 THEN NULL ELSE 1 END, ?2, ?3, ?3 + 1, "
                  "'done', 9, 9, 2, '')",
                  owner_id, run_id, started_at);
  }
  void insert_findings(const std::string& run_id, std::int64_t count, std::int64_t found_at, std::string state = "missing") {
    auto db = catalog_db();
    // The recursive CTE counts i from 1 to count, and row i gets file_id i, uuid "u"+i and path
    // "p"+i. All rows share found_at, and an empty run_id stores findings outside any run.
    testing::exec(db,
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
                  "INSERT INTO integrity_findings (run_id, folder_id, file_id, file_uuid, rel_path, state, message, "
                  "found_at) SELECT ?1, 'f', i, 'u' || i, 'p' || i, ?4, 'the file is gone', ?3 FROM n",
                  run_id, count, found_at, state);
  }

  testing::ConsoleIdentity console_;
  // While true, a started run waits before its first file.
  catalog::PauseFlag pause_ = std::make_shared<std::atomic<bool>>(false);
  // Declared before verifier_, so members are destroyed in reverse order and the verifier goes
  // before the pool.
  base::BlockingPool pool_{0, 4};
  std::unique_ptr<ArchiveVerifier> verifier_;
};

TEST_F(ArchiveVerifyMethodsTest, EveryBodyPassesTheGateFirst) {
  // A default GateCall has no certificate, so all three methods answer UNAUTHENTICATED.
  const GateCall anonymous{};
  auto started = start_archive_verify(service(), verifier(), anonymous, request());
  auto reported = get_archive_verify(service(), verifier(), anonymous, request());
  auto cancelled = cancel_archive_verify(service(), verifier(), anonymous, request());
  ASSERT_FALSE(started);
  ASSERT_FALSE(reported);
  ASSERT_FALSE(cancelled);
  for (const grpc::Status& status : {started.error(), reported.error(), cancelled.error()}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  auto wrong_protocol = request();
  wrong_protocol.set_protocol(5);
  EXPECT_EQ(start_archive_verify(service(), verifier(), paired(), wrong_protocol).error().error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  // A start refused at the gate leaves no live status and writes no run row.
  EXPECT_FALSE(verifier().current_status());
  auto db = catalog_db();
  EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM integrity_runs"), 0);
}

TEST_F(ArchiveVerifyMethodsTest, StartWatchAndCancelARun) {
  // One catalogued file in a reachable folder: the paused run waits before it.
  std::filesystem::create_directories(tmp() / "album");
  const auto folder = publish((tmp() / "album").string(), kFolder);
  {
    auto db = catalog_db();
    testing::FileRow row("a.jpg");
    row.metadata_id = testing::insert_row(db, "INSERT INTO media_metadata (state) VALUES ('done')");
    testing::insert_file(db, folder.source_id, row);
  }
  // Pausing before the start keeps the run in the "verifying" phase while the test watches and
  // cancels it.
  pause_->store(true);

  auto started = start_archive_verify(service(), verifier(), paired(), request({kFolder}));
  ASSERT_TRUE(started) << started.error().error_message();
  EXPECT_EQ(started->request_id(), "req-7");
  EXPECT_TRUE(started->accepted());
  const auto live = verifier().current_status();
  ASSERT_TRUE(live);
  EXPECT_EQ(started->message(), "verification " + live->run_id + " started");

  // The unknown folder is never reported: with a run live, the start is answered OK with accepted
  // false.
  auto again = start_archive_verify(service(), verifier(), paired(), request({"no-such-folder"}));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->accepted());
  EXPECT_EQ(again->message(), kVerificationAlreadyRunning);
  EXPECT_EQ(again->request_id(), "req-7");

  const pb::ArchiveVerifyReport watching = report();
  EXPECT_EQ(watching.run_id(), live->run_id);
  EXPECT_EQ(watching.phase(), "verifying");
  EXPECT_EQ(watching.finished_at(), 0);

  auto cancelled = cancel_archive_verify(service(), verifier(), paired(), request());
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->accepted());
  EXPECT_EQ(cancelled->message(), kVerificationCancelRequested);
  // Waiting lets the cancelled run finish and store its end before it is reported.
  verifier().wait_until_idle();

  const pb::ArchiveVerifyReport ended = report();
  EXPECT_EQ(ended.run_id(), live->run_id);
  EXPECT_EQ(ended.phase(), "cancelled");
  EXPECT_EQ(ended.message(), kVerificationCancelled);
  EXPECT_EQ(ended.finished_at(), store().now_secs());

  // A cancel with nothing running is still accepted and says so in its message.
  auto idle = cancel_archive_verify(service(), verifier(), paired(), request());
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->accepted());
  EXPECT_EQ(idle->message(), kNoVerificationRunning);
}

TEST_F(ArchiveVerifyMethodsTest, AFailedStartIsAnInvalidArgumentWithItsOwnMessage) {
  auto refused = start_archive_verify(service(), verifier(), paired(), request({"no-such-folder"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error().error_message(), kUnknownVerifyFolder);
}

TEST_F(ArchiveVerifyMethodsTest, WithoutAnyRunTheReportIsIdleWithFindingsOutsideRuns) {
  // With no runs, every finding outside a run is reported under the "idle" phase. Equal found_at
  // times are ordered by descending id, so p3 comes first.
  insert_findings("", 3, 50);
  const pb::ArchiveVerifyReport idle = report();
  EXPECT_EQ(idle.phase(), "idle");
  EXPECT_EQ(idle.run_id(), "");
  EXPECT_EQ(idle.started_at(), 0);
  EXPECT_EQ(idle.total(), 0u);
  EXPECT_EQ(idle.finding_count(), 3u);
  ASSERT_EQ(idle.findings_size(), 3);
  EXPECT_EQ(idle.findings(0).rel_path(), "p3") << "newest first: equal times by descending id";
  EXPECT_TRUE(idle.findings(0).expected_digest().empty());
  EXPECT_TRUE(idle.findings(0).observed_digest().empty());
}

TEST_F(ArchiveVerifyMethodsTest, TheReportFollowsThisAgentsLatestRun) {
  // The peer run starts later, at 300, but is not this agent's, so "latest" at 200 is reported.
  // Its 2 findings count, plus the runless one found at 200, which is not before its start; the
  // one at 199 is left out, giving 3. Newest first gives 250, 250, 200.
  insert_run("older", 100);
  insert_run("latest", 200);
  insert_run("peer-copy", 300, /*owner_id=*/7);
  insert_findings("older", 4, 150);
  insert_findings("latest", 2, 250, "broken");
  insert_findings("", 1, 199);  // before the latest run began
  insert_findings("", 1, 200);

  const pb::ArchiveVerifyReport latest = report();
  EXPECT_EQ(latest.run_id(), "latest");
  EXPECT_EQ(latest.phase(), "done");
  EXPECT_EQ(latest.started_at(), 200);
  EXPECT_EQ(latest.finished_at(), 201);
  EXPECT_EQ(latest.checked(), 9u);
  EXPECT_EQ(latest.missing(), 2u);
  EXPECT_EQ(latest.finding_count(), 3u);
  ASSERT_EQ(latest.findings_size(), 3);
  // The stored word "broken" is not a known state and is reported as "unreadable".
  EXPECT_EQ(latest.findings(0).state(), "unreadable") << "an unknown stored word";
  EXPECT_EQ(latest.findings(2).found_at(), 200);
}

TEST_F(ArchiveVerifyMethodsTest, TheFindingLimitIsBoundedButTheCountIsNot) {
  insert_run("big", 100);
  insert_findings("big", 10'005, 150);
  struct Case {
    std::uint32_t asked;
    int listed;
  };
  // Asking 0 lists 500, 7 lists 7, and 20,000 is capped at 10,000. finding_count stays the full
  // 10,005 in each case.
  for (const Case c : {Case{0, 500}, Case{7, 7}, Case{20'000, 10'000}}) {
    SCOPED_TRACE(c.asked);
    const pb::ArchiveVerifyReport r = report(c.asked);
    EXPECT_EQ(r.findings_size(), c.listed);
    EXPECT_EQ(r.finding_count(), 10'005u);
  }
}

TEST_F(ArchiveVerifyMethodsTest, AgentControlAnswersThroughItsVerifierOnceOneIsSet) {
  protocol::CallContext call;
  call.method = "GetArchiveVerify";
  const auto der = console_.der();
  call.client_certificate_der = std::string(der.begin(), der.end());

  AgentControl control(service());
  // Before any verifier is set, AgentControl answers UNIMPLEMENTED.
  auto before = control.get_archive_verify(call, request());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);

  auto shared = std::make_shared<ArchiveVerifier>(store(), pool_, ArchiveVerifierOptions{});
  // Once set, calls reach the shared verifier, and the answer is wrapped in a value whose message
  // field holds the reply.
  control.set_archive_verifier(shared);
  insert_run("run-1", 100);
  auto report = control.get_archive_verify(call, request());
  ASSERT_TRUE(report) << report.error().error_message();
  EXPECT_EQ(report->message.run_id(), "run-1");
  auto cancelled = control.cancel_archive_verify(call, request());
  ASSERT_TRUE(cancelled) << cancelled.error().error_message();
  EXPECT_EQ(cancelled->message.message(), kNoVerificationRunning);
  // Without the certificate, start is stopped at the gate even through AgentControl.
  call.client_certificate_der.reset();
  auto anonymous = control.start_archive_verify(call, request());
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

}  // namespace
}  // namespace morvane::agent
