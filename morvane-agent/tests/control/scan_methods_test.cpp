// TriggerScan, CancelScan and GetScanProgress over a real scanner scanning
// small generated folders, called as bodies and through the TLS listener.
#include "morvane/agent/control/scan_methods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/control_listener.h"
#include "control/scan_console_fixture.h"
#include "morvane/agent/control/agent_control.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// A canonical UUID, which cancel requires. Trigger also accepts other ids such as "scan-1".
constexpr char kRequestId[] = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";

class ScanMethodsTest : public testing::ScanConsoleTest {
 protected:
  // The mode defaults to empty. The cancel body takes no scanner argument, only the service.
  std::expected<pb::CommandReceipt, grpc::Status> cancel(const std::string& folder_id,
                                                         const std::string& request_id = kRequestId,
                                                         const std::string& mode = {}) {
    auto request = from_desk<pb::ScanRequest>();
    request.set_folder_id(folder_id);
    request.set_request_id(request_id);
    request.set_mode(mode);
    return cancel_scan_body(service(), desk_call(), request);
  }
  std::expected<pb::CommandReceipt, grpc::Status> trigger(const std::string& folder_id, const std::string& mode,
                                                          const std::string& request_id) {
    auto request = from_desk<pb::ScanRequest>();
    request.set_folder_id(folder_id);
    request.set_request_id(request_id);
    request.set_mode(mode);
    return trigger_scan_body(service(), scanner(), desk_call(), request);
  }
  // A refused request is recorded as a test failure and answers a default ScanProgress, so the
  // caller's checks read empty fields.
  pb::ScanProgress progress(const std::string& folder_id) {
    auto request = from_desk<pb::ProgressRequest>();
    request.set_folder_id(folder_id);
    auto answer = scan_progress_body(service(), desk_call(), request);
    EXPECT_TRUE(answer) << answer.error().error_message();
    return answer.value_or(pb::ScanProgress());
  }
  // `active` of every scan_cancel_requested event for the folder, oldest
  // first.
  std::vector<bool> cancel_events(const std::string& folder_id) {
    std::vector<bool> out;
    for (const auto& event : events_named("scan_cancel_requested")) {
      EXPECT_EQ(event["fields"]["console_id"], "desk");
      if (event["fields"]["folder_id"] == folder_id) out.push_back(event["fields"]["active"].get<bool>());
    }
    return out;
  }
};

// The folder is checked first: an unknown folder answers NOT_FOUND even with a bad request id, and
// only a known folder gets its id validated.
TEST_F(ScanMethodsTest, CancelRefusesAnUnknownFolderBeforeABadRequestId) {
  const auto folder = publish_pictures("refusals");
  struct Case {
    std::string folder_id;
    std::string request_id;
    grpc::StatusCode code;
    std::string message;
  };
  // The second id is one hex digit short of a UUID.
  const std::vector<Case> cases = {
      {folder.folder_id, "cancel", grpc::INVALID_ARGUMENT, "request id must be a UUID"},
      {folder.folder_id, "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5", grpc::INVALID_ARGUMENT, "request id must be a UUID"},
      {folder.folder_id, "", grpc::INVALID_ARGUMENT, "request id must be a UUID"},
      {"not-published", kRequestId, grpc::NOT_FOUND, "unknown folder"},
      {"not-published", "cancel", grpc::NOT_FOUND, "unknown folder"},
      {"", kRequestId, grpc::NOT_FOUND, "unknown folder"},
      // Ids are compared byte for byte.
      {" " + folder.folder_id, kRequestId, grpc::NOT_FOUND, "unknown folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder_id + " / " + c.request_id);
    auto answer = cancel(c.folder_id, c.request_id);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error_code(), c.code);
    EXPECT_EQ(answer.error().error_message(), c.message);
  }
  // Refused cancels log no event.
  EXPECT_TRUE(events_named("scan_cancel_requested").empty());
}

// The canonical, upper-case, braced, urn-prefixed and hyphen-free forms are all accepted, and the
// receipt echoes each exactly as sent.
TEST_F(ScanMethodsTest, CancelOfAnIdleFolderIsAcceptedAndEchoesTheRequestIdInEveryUuidForm) {
  const auto folder = publish_pictures("idle");
  const std::vector<std::string> ids = {
      "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f",          "6F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F",
      "{6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f}",        "urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f",
      "URN:UUID:6F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F", "6f1c2d3e4a5b4c6d8e7f0a1b2c3d4e5f",
  };
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    // The mode is not read: any word behaves the same.
    auto answer = cancel(folder.folder_id, id, id == ids.front() ? "" : "no such mode");
    ASSERT_TRUE(answer) << answer.error().error_message();
    EXPECT_EQ(answer->request_id(), id);
    EXPECT_TRUE(answer->accepted());
    EXPECT_EQ(answer->message(), "scan is not active");
  }
  // Each cancel of an idle folder logs an event with active false.
  EXPECT_EQ(cancel_events(folder.folder_id), std::vector<bool>(ids.size(), false));
  // Cancelling an idle folder creates no cancelled record, so its progress stays idle.
  EXPECT_EQ(progress(folder.folder_id).phase(), "idle");
}

TEST_F(ScanMethodsTest, CancelOfAQueuedAndOfARunningScanEndsCancelledAndTheStatusStays) {
  const auto running = publish_pictures("running");
  const auto waiting = publish_pictures("waiting");
  // The running scan stops at the latch holding the slot, so the second folder's scan can only
  // wait in the queue.
  ASSERT_TRUE(trigger(running.folder_id, "scan", "run-1"));
  ASSERT_TRUE(latch_.wait_arrived(running.folder_id));
  ASSERT_TRUE(trigger(waiting.folder_id, "scan", "wait-1"));

  const pb::ScanProgress live = progress(running.folder_id);
  EXPECT_EQ(live.folder_id(), running.folder_id);
  EXPECT_FALSE(is_finished_phase(live.phase()));
  EXPECT_NE(live.phase(), "queued");
  EXPECT_EQ(progress(waiting.folder_id).phase(), "queued");

  // The queued scan ends while the running one still holds the slot.
  auto queued = cancel(waiting.folder_id);
  ASSERT_TRUE(queued) << queued.error().error_message();
  EXPECT_EQ(queued->message(), "cancellation requested");
  ASSERT_TRUE(settles(waiting.folder_id));
  EXPECT_EQ(progress(waiting.folder_id).phase(), "cancelled");

  auto first = cancel(running.folder_id);
  ASSERT_TRUE(first) << first.error().error_message();
  EXPECT_EQ(first->message(), "cancellation requested");
  // Asked again while it winds down: answered by the driver again.
  auto second = cancel(running.folder_id);
  ASSERT_TRUE(second) << second.error().error_message();
  EXPECT_EQ(second->message(), "cancellation requested");
  EXPECT_EQ(progress(running.folder_id).message(), "cancellation requested");
  // Releasing the latch lets the cancelled run see its flag and end.
  latch_.open();
  ASSERT_TRUE(settles(running.folder_id));

  // Both records stay "cancelled" after their scans let go, not "idle".
  for (const auto* folder : {&running, &waiting}) {
    const pb::ScanProgress ended = progress(folder->folder_id);
    EXPECT_EQ(ended.folder_id(), folder->folder_id);
    EXPECT_EQ(ended.phase(), "cancelled");
    auto again = cancel(folder->folder_id);
    ASSERT_TRUE(again) << again.error().error_message();
    EXPECT_TRUE(again->accepted());
    EXPECT_EQ(again->message(), "scan is not active");
    EXPECT_EQ(progress(folder->folder_id).phase(), "cancelled");
  }
  // Each folder logs active true for every cancel made while its scan was live and false for the
  // later one. That gives the running folder two trues.
  EXPECT_EQ(cancel_events(waiting.folder_id), (std::vector<bool>{true, false}));
  EXPECT_EQ(cancel_events(running.folder_id), (std::vector<bool>{true, true, false}));
}

// Any id, including an unpublished or empty one, answers an idle record with zero counts and empty
// text, carrying the asked id.
TEST_F(ScanMethodsTest, ProgressOfAFolderWithoutAScanIsTheIdleRecordForTheAskedId) {
  const auto folder = publish_pictures("never-scanned");
  for (const std::string& id : {folder.folder_id, std::string("not-published"), std::string()}) {
    SCOPED_TRACE(id);
    const pb::ScanProgress idle = progress(id);
    EXPECT_EQ(idle.folder_id(), id);
    EXPECT_EQ(idle.phase(), "idle");
    EXPECT_EQ(idle.found() + idle.done() + idle.total() + idle.errors(), 0u);
    EXPECT_EQ(idle.message(), "");
    EXPECT_EQ(idle.details_json(), "");
  }
}

TEST_F(ScanMethodsTest, TriggerQueuesAScanWhoseFinalRecordProgressKeeps) {
  const auto folder = publish_pictures("triggered", 3);
  const auto other = publish_pictures("other");
  // Opened before triggering, so the scan runs straight through without stopping.
  latch_.open();
  // An empty mode is accepted, while "Scan" below is unknown, so the mode word is case-sensitive.
  auto queued = trigger(folder.folder_id, "", "scan-1");
  ASSERT_TRUE(queued) << queued.error().error_message();
  EXPECT_EQ(queued->request_id(), "scan-1");
  EXPECT_TRUE(queued->accepted());
  EXPECT_EQ(queued->message(), "queued");

  struct Refusal {
    std::string folder_id;
    std::string mode;
    std::string request_id;
    grpc::StatusCode code;
    std::string message;
  };
  // A blank-only request id counts as empty, and a request id already used for one folder cannot
  // be reused for another.
  const std::vector<Refusal> refusals = {
      {"not-published", "scan", "scan-2", grpc::NOT_FOUND, "unknown folder"},
      {folder.folder_id, "Scan", "scan-2", grpc::INVALID_ARGUMENT, "unknown refresh mode: Scan"},
      {folder.folder_id, "scan", " \t", grpc::INVALID_ARGUMENT, "scan request id cannot be empty"},
      {other.folder_id, "scan", "scan-1", grpc::INVALID_ARGUMENT,
       "scan request scan-1 already belongs to folder " + folder.folder_id},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    auto answer = trigger(r.folder_id, r.mode, r.request_id);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error_code(), r.code);
    EXPECT_EQ(answer.error().error_message(), r.message);
  }

  ASSERT_TRUE(settles(folder.folder_id));
  const pb::ScanProgress done = progress(folder.folder_id);
  EXPECT_EQ(done.phase(), "done") << done.message();
  // Each of the three generated pictures is found and processed, with no errors.
  EXPECT_EQ(done.found(), 3u);
  EXPECT_EQ(done.done(), 3u);
  EXPECT_EQ(done.total(), 3u);
  EXPECT_EQ(done.errors(), 0u);
  EXPECT_FALSE(done.details_json().empty());
  // The refused reuse of scan-1 started nothing for the other folder.
  EXPECT_EQ(progress(other.folder_id).phase(), "idle");

  // A copy of the served request is answered from its receipt.
  auto copy = trigger(folder.folder_id, "", "scan-1");
  ASSERT_TRUE(copy) << copy.error().error_message();
  EXPECT_EQ(copy->message(), "completed");
  EXPECT_EQ(progress(folder.folder_id).phase(), "done");
}

// Calls every scan method by name over the TLS listener with the desk certificate, then checks
// that a caller without a certificate is turned away.
TEST_F(ScanMethodsTest, EachScanMethodAnswersThroughTheTlsListener) {
  const auto folder = publish_pictures("remote");
  testing::ControlListener listener;
  // The listener serves an AgentControl over the service's TLS setup, with the scanner that SetUp
  // placed on the service.
  auto started = listener.start(*service().tls, std::make_shared<AgentControl>(service()));
  ASSERT_TRUE(started) << started.error();
  const auto desk = listener.channel(&desk_);

  auto scan = from_desk<pb::ScanRequest>();
  scan.set_folder_id(folder.folder_id);
  scan.set_request_id(kRequestId);
  auto queued = testing::call_control<pb::CommandReceipt>(desk, "TriggerScan", scan);
  ASSERT_TRUE(queued) << queued.error().error_message();
  EXPECT_EQ(queued->message(), "queued");
  // The triggered scan is held at the latch, so the calls below see it in progress.
  ASSERT_TRUE(latch_.wait_arrived(folder.folder_id));

  auto ask = from_desk<pb::ProgressRequest>();
  ask.set_folder_id(folder.folder_id);
  auto running = testing::call_control<pb::ScanProgress>(desk, "GetScanProgress", ask);
  ASSERT_TRUE(running) << running.error().error_message();
  EXPECT_EQ(running->folder_id(), folder.folder_id);
  EXPECT_FALSE(is_finished_phase(running->phase()));

  auto review = from_desk<pb::ScanFilesRequest>();
  review.set_folder_id(folder.folder_id);
  review.set_action("list");
  auto listed = testing::call_control<pb::LocalReply>(desk, "ScanFiles", review);
  ASSERT_TRUE(listed) << listed.error().error_message();
  // Mid-scan the folder has no problem files yet.
  EXPECT_EQ(listed->result_json(), R"({"items":[],"total":0})");
  review.set_action("retry");
  auto retry = testing::call_control<pb::LocalReply>(desk, "ScanFiles", review);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().error_code(), grpc::FAILED_PRECONDITION);

  // Reuses the trigger's ScanRequest, whose request id is a UUID, as cancel requires.
  auto cancelled = testing::call_control<pb::CommandReceipt>(desk, "CancelScan", scan);
  ASSERT_TRUE(cancelled) << cancelled.error().error_message();
  EXPECT_EQ(cancelled->request_id(), kRequestId);
  EXPECT_EQ(cancelled->message(), "cancellation requested");
  latch_.open();
  ASSERT_TRUE(settles(folder.folder_id));
  auto ended = testing::call_control<pb::ScanProgress>(desk, "GetScanProgress", ask);
  ASSERT_TRUE(ended) << ended.error().error_message();
  EXPECT_EQ(ended->phase(), "cancelled");

  // Without the console's certificate the gate answers every one of them.
  const auto stranger = listener.channel(nullptr);
  EXPECT_EQ(testing::call_control<pb::CommandReceipt>(stranger, "TriggerScan", scan).error().error_code(),
            grpc::UNAUTHENTICATED);
  EXPECT_EQ(testing::call_control<pb::ScanProgress>(stranger, "GetScanProgress", ask).error().error_code(),
            grpc::UNAUTHENTICATED);
  // Stopped before TearDown, which only cancels scans and shuts down the executor.
  listener.stop();
}

}  // namespace
}  // namespace morvane::agent
