// The scan driver end to end: real scans of small generated folders through
// the queue, the worker, the run and its endings.
#include <gtest/gtest.h>

#include <algorithm>

#include "morvane/agent/operations/operation_registry.h"
#include "morvane/agent/scan/scan_requests.h"
#include "morvane/agent/scan/scanner.h"
#include "scan/scan_fixture.h"

namespace morvane::agent::testing {
namespace {

using test_support::eventually;

// Triggers a scan as requester "console-1" and returns the receipt answer. A failed trigger is
// only a non-fatal expectation, so the test goes on with a default-constructed answer that will
// not equal any expected receipt.
ScanReceiptAnswer request(const Scanner& scanner, const std::string& folder, const std::string& mode,
                          const std::string& id) {
  auto answer = trigger_scan(scanner, ScanRequest{"console-1", folder, mode, id});
  EXPECT_TRUE(answer) << answer.error().full_text();
  return answer.value_or(ScanReceiptAnswer{});
}

class ScanDriver : public ScanDriverTest {
 protected:
  // Largest thumbnail row id, or 0 on an empty table through COALESCE. Tests compare it with later
  // ids to see whether rows from an earlier run remain.
  std::int64_t max_thumbnail_id() {
    auto db = catalog_db();
    return query_int(db, "SELECT COALESCE(MAX(id), 0) FROM thumbnails");
  }
  // Smallest thumbnail row id, also 0 on an empty table.
  std::int64_t min_thumbnail_id() {
    auto db = catalog_db();
    return query_int(db, "SELECT COALESCE(MIN(id), 0) FROM thumbnails");
  }
};

// Three pictures go through one requested scan. The receipt starts as "queued", and once the run
// ends, the counters, the persisted folder row, the event log, the operation record and the
// receipt must all agree on three files done.
TEST_F(ScanDriver, QueuesRunsRecordsProgressAndCompletesTheReceipt) {
  const auto folder = publish_pictures("photos", 3);
  const auto answer = request(scanner(), folder, "scan", "req-1");
  EXPECT_EQ(answer, (ScanReceiptAnswer{"req-1", true, "queued"}));
  ASSERT_TRUE(finishes(folder, "done"));

  const ScanStatus done = status(folder);
  EXPECT_EQ(done.found, 3u);
  EXPECT_EQ(done.done, 3u);
  EXPECT_EQ(done.total, 3u);
  EXPECT_EQ(done.errors, 0u);
  EXPECT_TRUE(done.message.starts_with("catalog version ")) << done.message;
  const auto details = parse_details(done.details_json);
  EXPECT_EQ(details["pipeline"]["files"], 3);
  EXPECT_EQ(details["pipeline"]["metadata"]["done"], 3);

  // receipt_state joins state and message, so this is state "complete" with message "completed".
  EXPECT_EQ(receipt_state("req-1"), "complete:completed");
  EXPECT_TRUE(scanner().catalog_changed().try_take());

  auto row = find_folder_catalog_state(store().agent_path, folder);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->scan_phase, "done");
  EXPECT_EQ(row->files, 3);

  // Exactly one queue event, and its reason marks an explicit request rather than a follow-up.
  const auto queued = events("scan_queued", folder);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["fields"]["reason"], "requested");
  EXPECT_EQ(events("scan_started", folder).size(), 1u);
  const auto progress = events("scan_progress", folder);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["fields"]["phase"], "walking");
  const auto completed = events("scan_completed", folder);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["fields"]["found"], 3);

  // The registry holds one operation for this folder, finished, with the request as its trigger.
  auto operations = scanner().registry().list_operations(folder);
  ASSERT_TRUE(operations);
  ASSERT_EQ(operations->size(), 1u);
  EXPECT_EQ(operations->front().state, OperationState::Done);
  EXPECT_EQ(operations->front().trigger, "requested");

  // Another copy of the served request is answered from its receipt.
  EXPECT_EQ(request(scanner(), folder, "scan", "req-1"), (ScanReceiptAnswer{"req-1", true, "completed"}));
  // Answering from the receipt starts nothing: the phase stays "done" and no second queue event is
  // logged.
  EXPECT_EQ(status(folder).phase, "done");
  EXPECT_EQ(events("scan_queued", folder).size(), 1u);
}

// The held folder occupies the worker, so the second folder stays queued and can be cancelled
// before it starts. The held run is then cancelled while it sits in its take hook.
TEST_F(ScanDriver, CancelWhileQueuedAndWhileRunning) {
  const auto running = publish_pictures("running");
  const auto waiting = publish_pictures("waiting");
  // Hold before queuing: the run blocks in the after_take hook only if the folder is already held
  // when it gets there.
  gate_.hold(running);
  ASSERT_TRUE(queue_scan(scanner(), running, "test"));
  ASSERT_TRUE(gate_.wait_taken(running));

  request(scanner(), waiting, "scan", "req-waiting");
  EXPECT_EQ(status(waiting).phase, "queued");
  EXPECT_TRUE(cancel_scan(scanner(), waiting));
  ASSERT_TRUE(finishes(waiting, "cancelled"));
  EXPECT_EQ(receipt_state("req-waiting"), "failed:cancelled");
  EXPECT_TRUE(events("scan_started", waiting).empty());
  // finishes() waits for the controls to be dropped, but the closing cancel event can be logged
  // after that, so its arrival is polled separately.
  ASSERT_TRUE(eventually([&] { return events("scan_cancelled", waiting).size() == 1; }));
  const auto cancelled = events("scan_cancelled", waiting);
  EXPECT_TRUE(cancelled[0]["fields"]["cancel_latency_ms"].is_number());

  // This request joins the run that is held mid-take, so its receipt ends with that run's
  // cancellation.
  request(scanner(), running, "scan", "req-running");
  EXPECT_TRUE(cancel_scan(scanner(), running));
  // The cancel already shows in the live details while the run is still blocked and cannot act on
  // it.
  EXPECT_TRUE(parse_details(status(running).details_json)["cancellationRequested"]);
  gate_.release(running);
  ASSERT_TRUE(finishes(running, "cancelled"));
  EXPECT_EQ(receipt_state("req-running"), "failed:cancelled");
  EXPECT_TRUE(events("scan_completed", running).empty());
  EXPECT_TRUE(last_cancelled_at(scanner(), running).has_value());
  auto operations = scanner().registry().list_operations(running);
  ASSERT_TRUE(operations);
  ASSERT_FALSE(operations->empty());
  EXPECT_EQ(operations->front().state, OperationState::Cancelled);

  // A cancelled folder can be queued again and completes.
  ASSERT_TRUE(queue_scan(scanner(), running, "test"));
  EXPECT_TRUE(finishes(running, "done"));
}

// Pausing before queuing keeps the worker from starting the scan, while the heartbeat still
// reports the pause.
TEST_F(ScanDriver, PausedScanWaitsQueuedAndRunsOnResume) {
  set_processing_paused(scanner(), true);
  const auto folder = publish_pictures("paused");
  ASSERT_TRUE(queue_scan(scanner(), folder, "test"));
  // The heartbeat shows the pause while the worker keeps the scan queued.
  ASSERT_TRUE(eventually([&] { return parse_details(status(folder).details_json).value("paused", false); }));
  const auto details = parse_details(status(folder).details_json);
  // A paused heartbeat reports a zero rate and gives "Paused" as the reason for having no
  // estimate.
  EXPECT_EQ(details["etaReason"], "Paused");
  EXPECT_EQ(details["filesPerSecond"], 0);
  EXPECT_EQ(status(folder).phase, "queued");
  EXPECT_TRUE(events("scan_started", folder).empty());

  set_processing_paused(scanner(), false);
  EXPECT_TRUE(finishes(folder, "done"));
}

// A thumbnails request arriving after a plain scan has already taken its requests is not folded
// into it. It is answered "queued" and served by a third run, queued with reason
// "pending_request", which rebuilds every thumbnail.
TEST_F(ScanDriver, ThumbnailsRequestDuringAPlainScanGetsAFollowUpRun) {
  const auto folder = publish_pictures("thumbs");
  request(scanner(), folder, "scan", "req-first");
  ASSERT_TRUE(finishes(folder, "done"));
  // The first plain scan already made thumbnails; remember the newest id.
  const std::int64_t before = max_thumbnail_id();
  ASSERT_GT(before, 0);

  gate_.hold(folder);
  request(scanner(), folder, "scan", "req-plain");
  // The count is 2 because the first run's take is still in the gate's record, so this waits for
  // the second run's take.
  ASSERT_TRUE(gate_.wait_taken(folder, 2));
  EXPECT_EQ(request(scanner(), folder, "thumbnails", "req-thumbs"), (ScanReceiptAnswer{"req-thumbs", true, "queued"}));
  gate_.release(folder);

  // The follow-up run only starts after the held one, so this receipt may need a much longer wait
  // than the default.
  ASSERT_TRUE(eventually([&] { return receipt_state("req-thumbs") == "complete:completed"; },
                         std::chrono::seconds(120)));
  EXPECT_EQ(receipt_state("req-plain"), "complete:completed");
  ASSERT_TRUE(finishes(folder, "done"));
  // The thumbnails were discarded and made again by the follow-up run.
  EXPECT_GT(min_thumbnail_id(), before);
  // Queue events: the first request, the held plain scan, and the follow-up created for the
  // pending thumbnails request.
  const auto queued = events("scan_queued", folder);
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[2]["fields"]["reason"], "pending_request");
  EXPECT_EQ(events("scan_completed", folder).size(), 3u);
}

// While "busy" holds the worker, "queued" waits in the queue. A metadata request and then a
// thumbnails request made in that time are both served by its single run, which must rebuild every
// thumbnail.
TEST_F(ScanDriver, RequestWhileOnlyQueuedIsServedByThatRun) {
  const auto busy = publish_pictures("busy");
  const auto folder = publish_pictures("queued");
  request(scanner(), folder, "scan", "req-warm");
  ASSERT_TRUE(finishes(folder, "done"));
  const std::int64_t before = max_thumbnail_id();

  gate_.hold(busy);
  ASSERT_TRUE(queue_scan(scanner(), busy, "test"));
  ASSERT_TRUE(gate_.wait_taken(busy));
  request(scanner(), folder, "metadata", "req-1");
  // Asserted so the thumbnails request below is known to reach a run that has not yet taken its
  // requests.
  ASSERT_EQ(status(folder).phase, "queued");
  request(scanner(), folder, "thumbnails", "req-2");
  gate_.release(busy);

  ASSERT_TRUE(finishes(folder, "done"));
  EXPECT_EQ(receipt_state("req-1"), "complete:completed");
  EXPECT_EQ(receipt_state("req-2"), "complete:completed");
  // Two queue and two start events: the warm-up run, and the one run that served both requests.
  EXPECT_EQ(events("scan_queued", folder).size(), 2u);
  EXPECT_EQ(events("scan_started", folder).size(), 2u);
  auto db = catalog_db();
  // No thumbnail row from the warm-up run survives.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM thumbnails WHERE id <= ?1", before), 0);
}

// A copy of a request whose run has already taken it is answered "queued" from its receipt and
// causes no follow-up run.
TEST_F(ScanDriver, ARepeatedRequestAlreadyTakenOnCausesNoFollowUp) {
  const auto folder = publish_pictures("repeat");
  gate_.hold(folder);
  request(scanner(), folder, "thumbnails", "req-1");
  ASSERT_TRUE(gate_.wait_taken(folder));
  EXPECT_EQ(request(scanner(), folder, "thumbnails", "req-1"), (ScanReceiptAnswer{"req-1", true, "queued"}));
  gate_.release(folder);

  ASSERT_TRUE(finishes(folder, "done"));
  EXPECT_EQ(receipt_state("req-1"), "complete:completed");
  EXPECT_EQ(events("scan_queued", folder).size(), 1u);
}

// With "first" held on the worker, three folders queued in the order d, b, c must run after it in
// that same order. The names are deliberately not in alphabetical order, so a sorted queue would
// fail.
TEST_F(ScanDriver, QueuedScansRunOneAtATimeInArrivalOrder) {
  const auto first = publish_pictures("first", 1);
  const std::vector<std::string> arrivals = {publish_pictures("d", 1), publish_pictures("b", 1),
                                             publish_pictures("c", 1)};
  gate_.hold(first);
  ASSERT_TRUE(queue_scan(scanner(), first, "test"));
  ASSERT_TRUE(gate_.wait_taken(first));
  for (const auto& folder : arrivals) ASSERT_TRUE(queue_scan(scanner(), folder, "test"));
  for (const auto& folder : arrivals) EXPECT_EQ(status(folder).phase, "queued");
  EXPECT_FALSE(queue_scan(scanner(), arrivals[0], "test"));  // already queued
  gate_.release(first);

  for (const auto& folder : arrivals) ASSERT_TRUE(finishes(folder, "done"));
  std::vector<std::string> expected = {first};
  expected.insert(expected.end(), arrivals.begin(), arrivals.end());
  // The gate records every take through the after_take hook, so its list is the run order.
  EXPECT_EQ(gate_.taken(), expected);
}

// Moving the folder away after publishing makes the run fail. The status message keeps the real
// path, while the logged cause has it replaced by "[redacted]".
TEST_F(ScanDriver, AFailedRunFailsItsReceiptsAndRedactsThePathInTheLog) {
  const auto folder = publish_pictures("gone");
  const auto root = tmp_->path() / "gone";
  std::filesystem::rename(root, tmp_->path() / "elsewhere");
  request(scanner(), folder, "scan", "req-1");
  ASSERT_TRUE(finishes(folder, "failed"));

  const ScanStatus failed = status(folder);
  EXPECT_EQ(failed.found, 0u);
  // The progress keys are gone; only the heartbeat's last tick may write its own.
  EXPECT_FALSE(parse_details(failed.details_json).contains("pipeline"));
  EXPECT_EQ(receipt_state("req-1"), "failed:" + failed.message);
  const auto logged = events("scan_failed", folder);
  ASSERT_EQ(logged.size(), 1u);
  const std::string cause = logged[0]["fields"]["cause"];
  EXPECT_NE(failed.message.find(root.string()), std::string::npos) << failed.message;
  EXPECT_EQ(cause.find(root.string()), std::string::npos);
  EXPECT_NE(cause.find("[redacted]"), std::string::npos) << cause;
  auto operations = scanner().registry().list_operations(folder);
  ASSERT_TRUE(operations);
  ASSERT_FALSE(operations->empty());
  EXPECT_EQ(operations->front().state, OperationState::Failed);
  EXPECT_EQ(operations->front().error, failed.message);
}

// A pending receipt written straight into the database stands for a request accepted before this
// scanner started. queue_pending_requests finds it and queues one scan with reason
// "pending_request".
TEST_F(ScanDriver, PendingReceiptsFromBeforeAStartAreServedByAPlainScan) {
  const auto folder = publish_pictures("restart");
  {
    auto db = catalog::open_database(store().agent_path);
    ASSERT_TRUE(db);
    exec(*db,
         "INSERT INTO command_receipts(request_id,folder_id,accepted_at,state,message) "
         "VALUES('req-old',?1,1,'pending','queued')",
         folder);
  }
  auto queued = queue_pending_requests(scanner());
  ASSERT_TRUE(queued) << queued.error().full_text();
  EXPECT_EQ(*queued, 1u);
  ASSERT_TRUE(finishes(folder, "done"));
  EXPECT_EQ(receipt_state("req-old"), "complete:completed");
  EXPECT_EQ(events("scan_queued", folder)[0]["fields"]["reason"], "pending_request");
}

// Dropping the operations table makes a second open_scanner fail with that step's message. Its own
// one-thread executor keeps it apart from the fixture's scanner.
TEST_F(ScanDriver, StartUpFailsWhenTheOperationsRecordCannotBeCleaned) {
  {
    auto db = catalog::open_database(store().agent_path);
    ASSERT_TRUE(db);
    exec(*db, "DROP TABLE agent_operation");
  }
  base::Executor executor(base::steady_clock(), 1);
  auto opened = open_scanner(store(), executor);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "open the record of the agent's operations");
}

}  // namespace
}  // namespace morvane::agent::testing
