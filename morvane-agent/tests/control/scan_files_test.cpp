// ScanFiles: the problem-file pages over hand-made catalogue rows, "retry"
// through real scans, and "skip" reaching a file in work by its uuid.
#include "morvane/agent/control/scan_files.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/scan_console_fixture.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;
using nlohmann::json;
using testing::exec;
using testing::insert_row;

// Holds one ScanFiles request in the order action, file uuid, kind, offset, limit, so a case can
// be written as {"list", "", "skipped", 0, 50}. Fields left out are empty or zero, so {"retry"}
// sends only the action.
struct Review {
  Review(std::string action_in, std::string file_uuid_in = {}, std::string kind_in = {}, std::uint64_t offset_in = 0,
         std::uint64_t limit_in = 0)
      : action(std::move(action_in)),
        file_uuid(std::move(file_uuid_in)),
        kind(std::move(kind_in)),
        offset(offset_in),
        limit(limit_in) {}
  std::string action;
  // Per the cases below, only "skip" reads this, and it must match the in-work file's uuid byte
  // for byte.
  std::string file_uuid;
  // An empty kind lists every problem file. "skipped", "missing" and "failed" narrow the list, and
  // any other word, including "Failed", matches nothing and answers a total of 0.
  std::string kind;
  std::uint64_t offset;
  // Per the list cases, a limit of 0 still yields one item, and a page never holds more than 200
  // files.
  std::uint64_t limit;
};

class ScanFilesTest : public testing::ScanConsoleTest {
 protected:
  // Calls the body directly with the desk console's call context, so no listener or TLS is
  // involved. Answers either the reply or the gRPC status the body refused with.
  std::expected<pb::LocalReply, grpc::Status> review(const std::string& folder_id, const Review& r) {
    auto request = from_desk<pb::ScanFilesRequest>();
    request.set_folder_id(folder_id);
    request.set_action(r.action);
    request.set_file_uuid(r.file_uuid);
    request.set_kind(r.kind);
    request.set_offset(r.offset);
    request.set_limit(r.limit);
    return scan_files_body(service(), scanner(), desk_call(), request);
  }
  // A refused request is recorded as a test failure and answers an empty json value, so the
  // caller's checks fail instead of reading an error.
  json listed(const std::string& folder_id, const Review& r) {
    auto answer = review(folder_id, r);
    EXPECT_TRUE(answer) << answer.error().error_message();
    return answer ? json::parse(answer->result_json()) : json();
  }

  // A catalogued file with a metadata row in `metadata_state` (none when
  // empty); answers its id.
  static std::int64_t add_file(catalog::Database& db, std::int64_t source_id, testing::FileRow row,
                               const std::optional<std::string>& uuid, const std::string& metadata_state = "done",
                               const std::optional<std::string>& metadata_error = std::nullopt) {
    // An empty state writes no media_metadata row, leaving the file without a metadata_id. The
    // i.jpg row relies on this.
    if (!metadata_state.empty()) {
      row.metadata_id =
          insert_row(db, "INSERT INTO media_metadata (state, error) VALUES (?1, ?2)", metadata_state, metadata_error);
    }
    // The uuid is written after the insert. With nullopt the column stays as insert_file left it,
    // which the listing reports as "".
    const std::int64_t id = testing::insert_file(db, source_id, row);
    if (uuid) exec(db, "UPDATE files SET uuid = ?1 WHERE id = ?2", *uuid, id);
    return id;
  }

  // Answers "skipped_at:reason", e.g. "1234:Skipped by user during scan". The busy-writer test
  // expects "" when the file has no row.
  std::string skipped_row(std::int64_t file_id) {
    auto db = catalog_db();
    return testing::query_text(db, "SELECT skipped_at || ':' || reason FROM scan_skipped WHERE file_id = ?1", file_id);
  }

  // A file in work of `folder_id`'s current scan, as a running scan's
  // readers register it.
  std::shared_ptr<catalog::InFlightFile> put_in_work(const std::string& folder_id, const std::string& path,
                                                     const std::string& uuid) {
    // Shared so the test keeps a handle and can later read skip_requested, which the skip action
    // sets.
    auto file = std::make_shared<catalog::InFlightFile>(path, uuid, 10);
    ScannerState& s = scanner().state();
    // Taken under activities_mutex, as the scanner's own readers do, because the skip action looks
    // through these sets.
    std::lock_guard lock(s.activities_mutex);
    auto& activity = s.activities[folder_id];
    // The activity gets a fresh cancel flag and in-flight set only on a folder's first call, so
    // later calls for the same folder join the same set.
    if (!activity.in_flight)
      activity = ScanActivity{catalog::make_cancel_flag(), std::make_shared<catalog::InFlightFiles>()};
    activity.in_flight->insert(file);
    return file;
  }
};

// Builds one file per problem kind, plus files that must not appear, then checks filtering, paging
// and totals against the catalogue rows.
TEST_F(ScanFilesTest, ListPagesTheProblemFilesByKindWithTheirTotal) {
  const auto folder = publish("/photos/review", "review");
  const auto elsewhere = publish("/photos/elsewhere", "elsewhere");
  {
    auto db = catalog_db();
    const std::int64_t s = folder.source_id;
    // A skip row alone makes a "skipped" file, and its reason becomes the listed detail.
    const auto skipped = add_file(db, s, {"a.jpg"}, "u-skip");
    exec(db, "INSERT INTO scan_skipped (file_id, skipped_at, reason) VALUES (?1, 5, 'took too long')", skipped);
    testing::FileRow missing("b.jpg");
    missing.missing_at = 7;
    add_file(db, s, missing, "u-missing");
    // A metadata row in state "error" lists as "failed", with the stored error as detail.
    add_file(db, s, {"c.jpg"}, "u-meta", "error", "bad exif");
    testing::FileRow unhashed("d.jpg");
    unhashed.hash_failed = true;
    add_file(db, s, unhashed, "u-hash");
    const auto thumb = add_file(db, s, {"e.jpg"}, "u-thumb");
    exec(db, "UPDATE files SET thumbnail_failure = 'no decoder' WHERE id = ?1", thumb);
    testing::FileRow unprinted("f.jpg");
    // The fingerprint row has a NULL value, i.e. a failed fingerprint. It is listed under the
    // empty kind but not under "failed".
    unprinted.content_id = testing::insert_content(db, "digest-f");
    add_file(db, s, unprinted, "u-print");
    exec(db,
         "INSERT INTO content_fingerprint (content_id, algo, version, value, computed_at) VALUES (?1, 'sscd', 1, NULL, "
         "1)",
         *unprinted.content_id);
    // Both missing and skipped. It is listed once, with kind "skipped", yet it is counted under
    // both the "missing" and "skipped" filters.
    testing::FileRow gone_and_skipped("g.jpg");
    gone_and_skipped.missing_at = 9;
    const auto both = add_file(db, s, gone_and_skipped, "u-both");
    exec(db, "INSERT INTO scan_skipped (file_id, skipped_at, reason) VALUES (?1, 6, 'Skipped by user during scan')",
         both);
    // Has no problem marks, so it appears in no case.
    add_file(db, s, {"h.jpg"}, "u-fine");
    // Missing but without a metadata row. Per every case below it is not listed, so the listing
    // only reaches files that have a metadata row.
    testing::FileRow no_metadata("i.jpg");
    no_metadata.missing_at = 3;
    add_file(db, s, no_metadata, "u-nometa", "");
    // A row written before files had uuids is listed, not a failure.
    testing::FileRow old("j.jpg");
    old.hash_failed = true;
    add_file(db, s, old, std::nullopt);
    // Belongs to another folder's source, so it counts only toward that folder's total (1, checked
    // at the end).
    testing::FileRow other("k.jpg");
    other.hash_failed = true;
    add_file(db, elsewhere.source_id, other, "u-other");
  }

  struct Case {
    Review request;
    std::vector<std::string> uuids;
    std::int64_t total;
  };
  // Offset and limit at the largest uint64 must give an empty page with the full total, not wrap
  // around.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // Items follow insertion order a.jpg to j.jpg. The total counts every match of the kind whatever
  // the page, e.g. offset 2, limit 3 gives the third to fifth files with total 8, and offset 8 is
  // past the end.
  const std::vector<Case> cases = {
      {{"list", "", "", 0, 50}, {"u-skip", "u-missing", "u-meta", "u-hash", "u-thumb", "u-print", "u-both", ""}, 8},
      {{"list", "", "skipped", 0, 50}, {"u-skip", "u-both"}, 2},
      {{"list", "", "missing", 0, 50}, {"u-missing", "u-both"}, 2},
      // A failed fingerprint alone is a problem file, but not a "failed" one.
      {{"list", "", "failed", 0, 50}, {"u-meta", "u-hash", "u-thumb", ""}, 4},
      {{"list", "", "Failed", 0, 50}, {}, 0},
      {{"list", "", "broken", 0, 50}, {}, 0},
      {{"list", "", "", 0, 0}, {"u-skip"}, 8},
      {{"list", "", "", 2, 3}, {"u-meta", "u-hash", "u-thumb"}, 8},
      {{"list", "", "", 8, 10}, {}, 8},
      {{"list", "", "", huge, huge}, {}, 8},
      // Fields another action reads are ignored.
      {{"list", "u-skip", "skipped", 1, 1}, {"u-both"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.kind + " offset " + std::to_string(c.request.offset) + " limit " +
                 std::to_string(c.request.limit));
    // SCOPED_TRACE above names the case in any failure message, since the loop shares one test.
    const json page = listed(folder.folder_id, c.request);
    std::vector<std::string> uuids;
    for (const auto& item : page["items"]) uuids.push_back(item["uuid"]);
    EXPECT_EQ(uuids, c.uuids);
    EXPECT_EQ(page["total"], c.total);
  }

  // Each entry with its status word and reason, keys in byte order.
  auto all = review(folder.folder_id, {"list", "", "", 0, 200});
  ASSERT_TRUE(all) << all.error().error_message();
  // Keys come out in byte order. Missing, hash-failed and fingerprint-failed files without a
  // stored reason share the "Retry file discovery and processing" detail, and g.jpg reports
  // "skipped" rather than "missing".
  const std::string expected =
      R"({"items":[)"
      R"({"detail":"took too long","kind":"skipped","path":"a.jpg","sizeBytes":100,"uuid":"u-skip"},)"
      R"({"detail":"Retry file discovery and processing","kind":"missing","path":"b.jpg","sizeBytes":100,"uuid":"u-missing"},)"
      R"({"detail":"bad exif","kind":"failed","path":"c.jpg","sizeBytes":100,"uuid":"u-meta"},)"
      R"({"detail":"Retry file discovery and processing","kind":"failed","path":"d.jpg","sizeBytes":100,"uuid":"u-hash"},)"
      R"({"detail":"no decoder","kind":"failed","path":"e.jpg","sizeBytes":100,"uuid":"u-thumb"},)"
      R"({"detail":"Retry file discovery and processing","kind":"failed","path":"f.jpg","sizeBytes":100,"uuid":"u-print"},)"
      R"({"detail":"Skipped by user during scan","kind":"skipped","path":"g.jpg","sizeBytes":100,"uuid":"u-both"},)"
      R"({"detail":"Retry file discovery and processing","kind":"failed","path":"j.jpg","sizeBytes":100,"uuid":""}],)"
      R"("total":8})";
  EXPECT_EQ(all->result_json(), expected);
  // The bare {"list"} has limit 0, yet the total still counts every match.
  EXPECT_EQ(listed(elsewhere.folder_id, {"list"})["total"], 1);
}

// 205 missing files, so a limit of 1000 is cut to 200. Item 199 is u199, which shows that
// insertion order holds across the cap.
TEST_F(ScanFilesTest, APageHoldsAtMostTwoHundredFiles) {
  const auto folder = publish("/photos/many", "many");
  {
    auto db = catalog_db();
    for (int i = 0; i < 205; ++i) {
      testing::FileRow row("f" + std::to_string(i) + ".jpg");
      row.missing_at = 1;
      add_file(db, folder.source_id, row, "u" + std::to_string(i));
    }
  }
  const json page = listed(folder.folder_id, {"list", "", "", 0, 1000});
  EXPECT_EQ(page["items"].size(), 200u);
  EXPECT_EQ(page["items"][199]["uuid"], "u199");
  EXPECT_EQ(page["total"], 205);
  // The second page, from offset 200, holds the remaining five.
  EXPECT_EQ(listed(folder.folder_id, {"list", "", "missing", 200, 200})["items"].size(), 5u);
}

// An unknown folder fails with INTERNAL even for valid actions. Only a known folder reaches the
// action check, where "List", "" and "skip " (trailing space) are all unknown.
TEST_F(ScanFilesTest, TheFolderIsLookedUpBeforeTheActionIsRead) {
  const auto folder = publish("/photos/actions", "actions");
  struct Case {
    std::string folder_id;
    std::string action;
    grpc::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {folder.folder_id, "List", grpc::INVALID_ARGUMENT, "Unknown scan file action"},
      {folder.folder_id, "", grpc::INVALID_ARGUMENT, "Unknown scan file action"},
      {folder.folder_id, "delete", grpc::INVALID_ARGUMENT, "Unknown scan file action"},
      {folder.folder_id, "skip ", grpc::INVALID_ARGUMENT, "Unknown scan file action"},
      {"nope", "List", grpc::INTERNAL, "unknown agent folder nope"},
      {"nope", "list", grpc::INTERNAL, "unknown agent folder nope"},
      {"nope", "retry", grpc::INTERNAL, "unknown agent folder nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder_id + " / " + c.action);
    auto answer = review(c.folder_id, {c.action});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error_code(), c.code);
    EXPECT_EQ(answer.error().error_message(), c.message);
  }
  // The failed lookups leave the scanner without a record for that id, so its status is still
  // idle.
  EXPECT_EQ(get_scan_status(scanner(), "nope").phase, "idle");
}

TEST_F(ScanFilesTest, RetryIsRefusedWhileTheFolderScansAndOtherwiseQueuesAScanThatClearsTheMarks) {
  const auto folder = publish_pictures("retry", 3);
  // Opening is held back, so the run stops at the latch right after it takes its requests, and the
  // folder stays mid-scan.
  ASSERT_TRUE(queue_scan(scanner(), folder.folder_id, "test"));
  ASSERT_TRUE(latch_.wait_arrived(folder.folder_id));
  // Retry while the folder scans is refused.
  auto refused = review(folder.folder_id, {"retry"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error().error_message(), "Cancel or finish the current scan before retrying files");
  {
    // The refusal records no retry request, so nothing is pending when the scan ends.
    std::lock_guard lock(scanner().state().requests_mutex);
    EXPECT_FALSE(scanner().state().requests.retry.contains(folder.folder_id));
  }
  latch_.open();
  ASSERT_TRUE(settles(folder.folder_id));
  ASSERT_EQ(get_scan_status(scanner(), folder.folder_id).phase, "done");
  ASSERT_EQ(listed(folder.folder_id, {"list"})["total"], 0);

  {
    // Marks two of the scanned files by hand, one hash-failed and one skipped, so the list has
    // exactly two problems to retry.
    auto db = catalog_db();
    exec(db, "UPDATE files SET hash_failed = 1 WHERE rel_path = 'p0.jpg'");
    exec(db,
         "INSERT INTO scan_skipped (file_id, skipped_at, reason) "
         "SELECT id, 1, 'Skipped by user during scan' FROM files WHERE rel_path = 'p1.jpg'");
  }
  ASSERT_EQ(listed(folder.folder_id, {"list", "", "", 0, 10})["total"], 2);
  // Accepted now that the folder is idle. The latch is already open, so the queued scan runs
  // freely.
  auto accepted = review(folder.folder_id, {"retry"});
  ASSERT_TRUE(accepted) << accepted.error().error_message();
  EXPECT_EQ(accepted->result_json(), R"({"accepted":true})");
  // The scan it queued is not done yet, so a second retry is refused.
  auto again = review(folder.folder_id, {"retry"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error_code(), grpc::FAILED_PRECONDITION);
  // The rescan clears both marks, so the total drops back to 0.
  ASSERT_TRUE(settles(folder.folder_id));
  EXPECT_EQ(get_scan_status(scanner(), folder.folder_id).phase, "done");
  EXPECT_EQ(listed(folder.folder_id, {"list"})["total"], 0);

  // Only the accepted retry logs an event. Its file_uuid is empty because retry sends none.
  const auto events = events_named("scan_files_retry_requested");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["fields"], (json{{"file_uuid", ""}, {"folder_id", folder.folder_id}}));
}

// Skip finds a file only among the folder's in-work files, by exact uuid. Being catalogued is not
// enough.
TEST_F(ScanFilesTest, SkipMarksTheFileInWorkByItsUuidAndRecordsTheExclusion) {
  const auto folder = publish("/photos/skip", "skip");
  std::int64_t file_id = 0;
  {
    auto db = catalog_db();
    file_id = add_file(db, folder.source_id, {"slow.mov"}, "u-slow");
  }
  // The file is catalogued but nothing is in work yet, so skip is refused.
  auto refused = review(folder.folder_id, {"skip", "u-slow"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error().error_message(), "File is no longer being processed; refresh progress");

  const auto slow = put_in_work(folder.folder_id, "/photos/skip/slow.mov", "u-slow");
  const auto vanished = put_in_work(folder.folder_id, "/photos/skip/vanished.jpg", "u-vanished");
  // Same uuid scheme, but in another folder's activity, so the skip for this folder must not reach
  // it.
  const auto other = put_in_work("another-folder", "/photos/other/x.jpg", "u-other");

  struct Case {
    std::string file_uuid;
    grpc::StatusCode code;
    std::string message;
  };
  // Lookup is by exact uuid within this folder. A path, an upper-case uuid, another folder's uuid
  // or an empty one are all refused.
  const std::vector<Case> cases = {
      {"u-slow", grpc::OK, ""},
      // A second request while it is still in work replaces the stamp.
      {"u-slow", grpc::OK, ""},
      // The file is marked, but no longer has a catalogue row to exclude.
      {"u-vanished", grpc::INTERNAL, "File is no longer catalogued"},
      {"/photos/skip/slow.mov", grpc::FAILED_PRECONDITION, "File is no longer being processed; refresh progress"},
      {"U-SLOW", grpc::FAILED_PRECONDITION, "File is no longer being processed; refresh progress"},
      {"u-other", grpc::FAILED_PRECONDITION, "File is no longer being processed; refresh progress"},
      {"", grpc::FAILED_PRECONDITION, "File is no longer being processed; refresh progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_uuid);
    // Moves the clock 10 s per case, so the repeated skip writes a new stamp and the row is seen
    // to match "now" each time.
    wall_.advance(std::chrono::seconds(10));
    auto answer = review(folder.folder_id, {"skip", c.file_uuid});
    if (c.code == grpc::OK) {
      ASSERT_TRUE(answer) << answer.error().error_message();
      EXPECT_EQ(answer->result_json(), R"({"accepted":true})");
      EXPECT_EQ(skipped_row(file_id), std::to_string(store().now_secs()) + ":Skipped by user during scan");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().error_code(), c.code);
      EXPECT_EQ(answer.error().error_message(), c.message);
    }
  }
  EXPECT_TRUE(slow->skip_requested.load());
  // The vanished file was flagged even though saving its exclusion then failed.
  EXPECT_TRUE(vanished->skip_requested.load());
  EXPECT_FALSE(other->skip_requested.load());
  // Two events, both for u-slow, since the last one is u-slow and u-vanished came after it. The
  // failed vanished skip logged none.
  EXPECT_EQ(events_named("scan_file_skip_requested").size(), 2u);
  EXPECT_EQ(events_named("scan_file_skip_requested").back()["fields"],
            (json{{"file_uuid", "u-slow"}, {"folder_id", folder.folder_id}}));
  // The saved exclusion makes the file list as "skipped".
  EXPECT_EQ(listed(folder.folder_id, {"list", "", "skipped", 0, 10})["items"][0]["uuid"], "u-slow");
}

// save_scan_exclusion waits for the catalogue writer lock only up to the given patience, then
// gives up with kExclusionWaitsForWriter.
TEST_F(ScanFilesTest, SavingAnExclusionWaitsForABusyWriterOnlyWithinItsPatience) {
  const auto folder = publish("/photos/busy", "busy");
  std::int64_t file_id = 0;
  {
    auto db = catalog_db();
    file_id = add_file(db, folder.source_id, {"busy.jpg"}, "u-busy");
  }
  // Another writer holds the catalogue throughout: nothing is saved.
  {
    auto held = catalog::lock_writer(store().catalog_lock);
    ASSERT_TRUE(held);
    // 100 ms of patience against a lock held throughout, so the wait times out and no row is
    // written.
    auto saved = save_scan_exclusion(store(), folder.source_id, "u-busy", std::chrono::milliseconds(100));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), kExclusionWaitsForWriter);
    EXPECT_EQ(skipped_row(file_id), "");
  }
  // A writer that lets go while the request waits: the exclusion is saved.
  auto held = catalog::lock_writer(store().catalog_lock);
  ASSERT_TRUE(held);
  // Lets go of the lock after 60 ms, well inside the 60 s the request below will wait.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    held->release();
  });
  auto saved = save_scan_exclusion(store(), folder.source_id, "u-busy", std::chrono::seconds(60));
  // Joined before the asserts, so a failed assert cannot leave the thread running.
  releaser.join();
  ASSERT_TRUE(saved) << saved.error().full_text();
  EXPECT_EQ(skipped_row(file_id), std::to_string(store().now_secs()) + ":Skipped by user during scan");
}

}  // namespace
}  // namespace morvane::agent
