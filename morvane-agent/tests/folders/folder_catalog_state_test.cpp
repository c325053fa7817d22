// Folder catalogue states (the recount, scan progress, the listing) and the
// summary copy other agents read, with its throttle.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "morvane/agent/folders/folder_catalog_state.h"
#include "support/agent_fixture.h"
#include "support/wait_helpers.h"

namespace morvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::AgentStateTest;
using testing::exec;
using testing::FileRow;
using testing::insert_content;
using testing::insert_file;
using testing::insert_thumbnail;
using testing::query_int;
using testing::query_text;

// Every test starts with the one published folder f-a. The helpers read the phase in the
// catalogue's summary copy, build scan progress updates, and take the catalogue writer lock from
// outside to make the store see a busy writer.
class FolderStates : public AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
    folder_ = publish("/media/a", "f-a");
  }

  std::string summary_phase() {
    auto catalog = catalog_db();
    // owner_id 0 together with folder_uuid 'f-a' selects the summary row for this agent's folder.
    return query_text(catalog, "SELECT scan_phase FROM folder_summaries WHERE owner_id = 0 AND folder_uuid = 'f-a'");
  }
  ScanStateUpdate progress(std::string phase, std::int64_t done = 0) {
    ScanStateUpdate u;
    u.folder_id = "f-a";
    u.phase = std::move(phase);
    u.done = done;
    return u;
  }
  // This opens a separate handle on the same lock file the store uses, so holding it blocks the
  // store's catalogue writes.
  std::shared_ptr<catalog::WriterLock> catalog_holder() {
    auto lock = catalog::open_writer_lock(catalog::writer_lock_path(data_dir() / "catalog.sqlite"));
    EXPECT_TRUE(lock);
    return *lock;
  }

  testing::PublishedFolder folder_;
};

// Expected counts, traced through the rows: e is missing, so files = 5 (a, b, c, d, f). Bytes =
// 100+100+1000+100+101, because f grew by one. Metadata totals 4 because c is cloud-only; a and d
// are ok, b failed and f is pending. For blake3, a and d are done, b failed, and f no longer
// counts because it changed. For sscd, a's NULL value and b's failed hash give 2 failures.
TEST_F(FolderStates, RecountCountsOnlyWhatIsCurrent) {
  {
    auto db = catalog_db();
    const auto s = folder_.source_id;
    auto metadata = [&](const char* state) {
      return testing::insert_row(db, "INSERT INTO media_metadata (state) VALUES (?1)", state);
    };
    // a: photo, hashed, metadata read, current thumbnail, pdq done, sscd failed.
    const auto ca = insert_content(db, "a");
    FileRow a("a.jpg");
    a.content_id = ca;
    a.metadata_id = metadata("ok");
    insert_thumbnail(db, insert_file(db, s, a), a.size, a.mtime_ms);
    exec(db, "INSERT INTO content_fingerprint (content_id, algo, version, value, computed_at) VALUES (?1, 'pdq', 1, x'01', 1)", ca);
    exec(db, "INSERT INTO content_fingerprint (content_id, algo, version, value, computed_at) VALUES (?1, 'sscd', 1, NULL, 1)", ca);
    // b: photo whose hash failed, metadata failed, thumbnail failure for the current version.
    FileRow b("b.jpg");
    b.hash_failed = true;
    b.metadata_id = metadata("error");
    const auto fb = insert_file(db, s, b);
    exec(db, "UPDATE files SET thumbnail_failure = 'bad', thumbnail_failed_size = size, "
             "thumbnail_failed_mtime_ms = mtime_ms WHERE id = ?1", fb);
    // c: a cloud-only photo: counted in the totals, in no stage.
    FileRow c("c.jpg");
    c.availability = "cloud_only";
    c.size = 1000;
    insert_file(db, s, c);
    // d: a video, hashed, with a thumbnail of an older version.
    const auto cd = insert_content(db, "d");
    FileRow d("d.mp4");
    d.kind = "video";
    d.content_id = cd;
    d.metadata_id = metadata("ok");
    insert_thumbnail(db, insert_file(db, s, d), 1, 1);
    exec(db, "INSERT INTO content_fingerprint (content_id, algo, version, value, computed_at) VALUES (?1, 'vsscd', 1, x'01', 1)", cd);
    // e: missing: counted nowhere.
    FileRow e("e.jpg");
    e.missing_at = 5;
    insert_file(db, s, e);
    // f: changed since it was hashed: neither its hash nor its fingerprints count.
    const auto cf = insert_content(db, "f");
    FileRow f("f.jpg");
    f.content_id = cf;
    f.metadata_id = metadata("pending");
    const auto ff = insert_file(db, s, f);
    exec(db, "UPDATE files SET size = size + 1 WHERE id = ?1", ff);
    exec(db, "INSERT INTO content_fingerprint (content_id, algo, version, value, computed_at) VALUES (?1, 'd_hash', 1, x'01', 1)", cf);
    exec(db, "INSERT INTO content_fingerprint (content_id, algo, version, value, computed_at) VALUES (?1, 'pdq', 1, NULL, 1)", cf);
    // The watch state's reconcile time of 66 reaches the summary only once the source carries the
    // folder uuid.
    exec(db, "INSERT INTO fs_watch_state (source_id, state, last_full_reconcile_at, updated_at) VALUES (?1, 'watching', 66, 1)", s);
  }
  // The wall clock moves 5 s, so updated_at and reconciled_at are expected at 1'700'000'005.
  wall_.advance(5s);
  auto state = refresh_folder_catalog_state(store(), "f-a");
  ASSERT_TRUE(state) << state.error().full_text();
  EXPECT_EQ(state->files, 5);
  EXPECT_EQ(state->photos, 4);
  EXPECT_EQ(state->videos, 1);
  EXPECT_EQ(state->bytes, 100 + 100 + 1000 + 100 + 101);
  EXPECT_EQ(std::tie(state->metadata_total, state->metadata_done, state->metadata_failed), std::tuple(4, 2, 1));
  EXPECT_EQ(std::tie(state->thumbnails_total, state->thumbnails_done, state->thumbnails_failed), std::tuple(4, 1, 1));
  const std::vector<Stage> hashes = {
      {"blake3", 4, 2, 1}, {"pdq", 3, 1, 1}, {"sscd", 3, 0, 2}, {"vsscd", 1, 1, 0}};
  EXPECT_EQ(state->pipeline.hashes, hashes);
  EXPECT_EQ(state->pipeline.metadata, (Stage{"metadata", 4, 2, 1}));
  EXPECT_EQ(state->pipeline.files, 5u);
  EXPECT_EQ(state->updated_at, 1'700'000'005);
  EXPECT_EQ(state->reconciled_at, 1'700'000'005);
  EXPECT_EQ(state->scan_phase, "idle");
  EXPECT_EQ(state->path, "/media/a");

  // The recount forced the summary copy, with the folder's tracking facts.
  auto catalog = catalog_db();
  EXPECT_EQ(query_int(catalog, "SELECT files FROM folder_summaries WHERE folder_uuid = 'f-a'"), 5);
  EXPECT_EQ(query_text(catalog, "SELECT pipeline_json FROM folder_summaries"), write_pipeline_json(state->pipeline));
  EXPECT_EQ(query_text(catalog, "SELECT COALESCE(tracking_state, 'null') FROM folder_summaries"), "null")
      << "the source had no folder uuid yet";
  // After the source is given its folder uuid, the next refresh copies the watch state "watching"
  // and catalog_as_of 66 into the summary.
  exec(catalog, "UPDATE sources SET folder_uuid = 'f-a' WHERE id = ?1", folder_.source_id);
  ASSERT_TRUE(refresh_folder_catalog_state(store(), "f-a"));
  EXPECT_EQ(query_text(catalog, "SELECT tracking_state FROM folder_summaries"), "watching");
  EXPECT_EQ(query_int(catalog, "SELECT catalog_as_of FROM folder_summaries"), 66);
  // No operations view is set here, so the activity is an empty JSON object.
  EXPECT_EQ(query_text(catalog, "SELECT activity_json FROM folder_summaries"), "{}");

  EXPECT_EQ(refresh_folder_catalog_state(store(), "nope").error().message(), "unknown agent folder nope");
}

TEST_F(FolderStates, ListingReadsDamagedRowsLeniently) {
  ASSERT_TRUE(refresh_folder_catalog_state(store(), "f-a"));
  {
    auto agent = agent_db();
    // Damaged values are read as follows: the negative file count as 0, updated_at kept at -5, bad
    // pipeline JSON as the empty pipeline, and an object of roots as no roots.
    exec(agent, "UPDATE folder_catalog_state SET files = -5, updated_at = -5, pipeline_json = 'not json'");
    exec(agent, "UPDATE folders SET suggested_access_roots = '{\"a\":1}', scan_interval_seconds = 120");
  }
  auto states = list_folder_catalog_states(data_dir() / "agent.sqlite");
  ASSERT_TRUE(states) << states.error().full_text();
  ASSERT_EQ(states->size(), 1u);
  const auto& s = states->front();
  EXPECT_EQ(s.files, 0);
  EXPECT_EQ(s.updated_at, -5);
  EXPECT_EQ(s.pipeline, SourcePipeline{});
  EXPECT_TRUE(s.suggested_access_roots.empty());
  EXPECT_EQ(s.scan_interval_seconds, 120);

  // The damaged pipeline travels as the empty pipeline's JSON.
  ASSERT_TRUE(write_folder_summary(store(), "f-a", true));
  auto catalog = catalog_db();
  EXPECT_EQ(query_text(catalog, "SELECT pipeline_json FROM folder_summaries"), write_pipeline_json(SourcePipeline{}));

  // A row no reader can read fails the whole listing.
  {
    auto agent = agent_db();
    exec(agent, "UPDATE folder_catalog_state SET scan_phase = x'41'");  // a blob: no text affinity turns it into text
  }
  auto broken = list_folder_catalog_states(data_dir() / "agent.sqlite");
  ASSERT_FALSE(broken);
  // The error names the failing column by index and name, so the message is searched for "column
  // 16 (scan_phase)".
  EXPECT_NE(broken.error().message().find("column 16 (scan_phase)"), std::string::npos) << broken.error().message();
}

TEST_F(FolderStates, ScanProgressChangesOnlyWhatItCarries) {
  ASSERT_TRUE(refresh_folder_catalog_state(store(), "f-a"));
  // This update carries metadata counters and a pipeline, so both are stored. The phase report
  // afterwards changes only the scan fields, and the counters must survive it.
  ScanStateUpdate with_counters = progress("processing", 3);
  with_counters.metadata = StageCounters{10, 4, 1};
  with_counters.pipeline = SourcePipeline{};
  with_counters.pipeline->files = 10;
  ASSERT_TRUE(update_folder_scan_state(store(), with_counters));

  ScanPhaseReport report;
  report.folder_id = "f-a";
  report.phase = "done";
  report.message = "catalog version 9";
  report.found = 10;
  report.done = 10;
  report.total = 10;
  report.errors = 1;
  ASSERT_TRUE(report_scan_phase(store(), report));
  auto state = find_folder_catalog_state(data_dir() / "agent.sqlite", "f-a");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->scan_phase, "done");
  EXPECT_EQ(state->scan_message, "catalog version 9");
  EXPECT_EQ(std::tie(state->scan_found, state->scan_done, state->scan_total, state->scan_errors),
            std::tuple(10, 10, 10, 1));
  EXPECT_EQ(std::tie(state->metadata_total, state->metadata_done, state->metadata_failed), std::tuple(10, 4, 1));
  EXPECT_EQ(state->pipeline.files, 10u);

  ScanStateUpdate unknown = progress("running");
  unknown.folder_id = "nope";
  // An update for an unpublished folder is refused with the same unknown-folder message as the
  // lookups.
  auto refused = update_folder_scan_state(store(), unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown agent folder nope");
}

TEST_F(FolderStates, UnforcedSummariesAreThinnedOutToOneEveryTenSeconds) {
  ASSERT_TRUE(refresh_folder_catalog_state(store(), "f-a"));  // forced: written
  ASSERT_TRUE(update_folder_scan_state(store(), progress("listing")));
  EXPECT_EQ(summary_phase(), "idle") << "10 s have not passed since the recount's write";
  // The forced write happened at steady time 0: 9.9 s later an unforced write is still skipped,
  // and after another 0.1 s, at 10 s, it is made.
  steady_.advance(9900ms);
  ASSERT_TRUE(update_folder_scan_state(store(), progress("processing")));
  EXPECT_EQ(summary_phase(), "idle");
  steady_.advance(100ms);
  ASSERT_TRUE(update_folder_scan_state(store(), progress("processing", 5)));
  EXPECT_EQ(summary_phase(), "processing");
  // A forced write succeeds at 10 s, right after the unforced one, because forced writes bypass
  // the throttle.
  ASSERT_TRUE(write_folder_summary(store(), "f-a", /*force=*/true));  // never thinned out
}

TEST_F(FolderStates, ClosingPhaseReachesTheSummaryRightAfterProgress) {
  ASSERT_TRUE(refresh_folder_catalog_state(store(), "f-a"));
  steady_.advance(10s);
  ASSERT_TRUE(update_folder_scan_state(store(), progress("processing", 5)));
  EXPECT_EQ(summary_phase(), "processing");
  // Each closing phase is written 1 s after the previous write, so closing phases bypass the
  // throttle.
  for (const char* closing : {"cancelled", "failed", "done"}) {
    steady_.advance(1s);  // well within 10 s of the previous write
    ASSERT_TRUE(update_folder_scan_state(store(), progress(closing, 9)));
    EXPECT_EQ(summary_phase(), closing);
  }
}

TEST_F(FolderStates, ClosingPhaseSkippedByABusyWriterIsWrittenNextTime) {
  ASSERT_TRUE(refresh_folder_catalog_state(store(), "f-a"));
  // The lock is held through this outside handle, so the summary write below finds the writer busy
  // and skips it.
  auto holder = catalog_holder();
  auto held = catalog::lock_writer(holder);
  ASSERT_TRUE(held);
  ASSERT_TRUE(update_folder_scan_state(store(), progress("done", 9))) << "a busy writer is a skip, not an error";
  held->release();
  // The skipped write leaves the copy at the recount's "idle" phase.
  EXPECT_EQ(summary_phase(), "idle");

  // The next write, though unforced and within 10 s, brings the copy up to date.
  steady_.advance(1s);
  // The skipped closing phase left the folder marked, so this unforced write within 10 s is still
  // made.
  ASSERT_TRUE(write_folder_summary(store(), "f-a", /*force=*/false));
  EXPECT_EQ(summary_phase(), "done");
  // ...and clears the mark: the throttle is back.
  {
    auto agent = agent_db();
    exec(agent, "UPDATE folder_catalog_state SET scan_phase = 'idle'");
  }
  // With the mark cleared and less than 10 s passed, this unforced write is throttled, so the copy
  // keeps "done" while the agent row says "idle".
  ASSERT_TRUE(write_folder_summary(store(), "f-a", /*force=*/false));
  EXPECT_EQ(summary_phase(), "done");
}

TEST_F(FolderStates, DirtySummariesCanBeFlushedWithoutAnotherWrite) {
  ASSERT_TRUE(refresh_folder_catalog_state(store(), "f-a"));
  auto holder = catalog_holder();
  {
    auto held = catalog::lock_writer(holder);
    ASSERT_TRUE(held);
    ASSERT_TRUE(update_folder_scan_state(store(), progress("failed")));
    ASSERT_TRUE(flush_dirty_folder_summaries(store()));  // still busy: stays marked
  }
  EXPECT_EQ(summary_phase(), "idle");
  // The lock was released at the end of the block, so the flush writes the marked summary without
  // any new state update.
  ASSERT_TRUE(flush_dirty_folder_summaries(store()));
  EXPECT_EQ(summary_phase(), "failed");
}

// This stub returns a fixed set of operations and leaves filtering by folder to
// folder_activity_object.
struct FixedActivity final : OperationsView {
  nlohmann::ordered_json folder_activity(std::string_view folder_id) const override {
    const LiveOperation ops[] = {
        {"op1", "f-a", "scan", "running", "hashing", 4, std::nullopt},
        {"op2", "f-b", "scan", "queued", "", 0, 10},
        {"op3", std::nullopt, "vault_sync", "running", "", 1, 2},
        {"op4", "f-a", "reconcile_targeted", "paused", "listing", 1, 3},
    };
    return folder_activity_object(ops, folder_id);
  }
};

TEST_F(FolderStates, SummaryCarriesTheFolderLiveOperations) {
  EXPECT_TRUE(store().shared->set_operations(std::make_shared<FixedActivity>()));
  // set_operations takes only the first view; a second call returns false.
  EXPECT_FALSE(store().shared->set_operations(std::make_shared<FixedActivity>())) << "set once";
  ASSERT_TRUE(refresh_folder_catalog_state(store(), "f-a"));
  auto catalog = catalog_db();
  // Only op1 and op4 belong to f-a: op2 is f-b's and op3 has no folder. The output omits the id
  // and folder fields and writes a missing total as null.
  EXPECT_EQ(query_text(catalog, "SELECT activity_json FROM folder_summaries"),
            R"({"operations":[{"kind":"scan","state":"running","phase":"hashing","done":4,"total":null},)"
            R"({"kind":"reconcile_targeted","state":"paused","phase":"listing","done":1,"total":3}]})");
  // With no operations at all, the list for any folder is empty.
  EXPECT_TRUE(live_folder_operations({}, "f-a").empty());
}

TEST_F(FolderStates, OpeningForAScanGivesUpWhenCancelled) {
  std::atomic<bool> cancel{false};
  // The writer is free here, so the open succeeds at once; closing it frees the lock for the
  // held-lock case below.
  auto opened = open_catalog_for_scan(store(), cancel);
  ASSERT_TRUE(opened) << opened.error().full_text();
  opened->close();

  auto holder = catalog_holder();
  auto held = catalog::lock_writer(holder);
  ASSERT_TRUE(held);
  // With the writer held elsewhere, the open runs on another thread and must still be waiting
  // after 100 ms.
  auto waiting = std::async(std::launch::async, [&] { return open_catalog_for_scan(store(), cancel); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "it waits for the writer";
  // Setting the flag makes the waiting open give up with "scan cancelled" instead of waiting for
  // the writer.
  cancel = true;
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "scan cancelled");
  held->release();
  // Locking the store's writer lock without waiting succeeds once the outside hold is released, so
  // the cancelled open kept no hold on it.
  auto free_again = catalog::try_lock_writer(store().catalog_lock);
  EXPECT_TRUE(free_again && *free_again) << "the lock is never left held";
}

}  // namespace
}  // namespace morvane::agent
