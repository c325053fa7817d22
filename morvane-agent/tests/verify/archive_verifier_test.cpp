/*
 * Exercises the archive verifier. A run walks the catalogued files of the chosen folders and gives
 * each a verdict, writing in batches a finding for each missing, modified or corrupted file and a
 * verified mark for each good one. It also paces updates of its run row, logs a start and a finish
 * event, and closes the row. The tests cover folder choice, unknown and empty inputs, cancelling
 * mid-run, concurrent starts, failing writes, a shut-down pool, an unsaved final record and the
 * closing of unfinished runs on reopening. run_row, findings_of and verified_marks read the
 * outcome back.
 */
#include "morvane/agent/verify/archive_verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/agent/events/event_log.h"
#include "morvane/base/text/hex.h"
#include "verify/verify_fixture.h"

namespace morvane::agent {
namespace {

using testing::CataloguedFile;
using testing::kFolderA;
using testing::kFolderB;
using testing::kFolderC;

class ArchiveVerifierTest : public testing::VerifyTest {};

// One run over two folders covers every verdict. run_row gives
// state|message|checked/total|counts|bytes done/total|open or closed, with the counts in the order
// of the comment below.
TEST_F(ArchiveVerifierTest, EachFileGetsItsVerdictAndOnlyFailuresBecomeFindings) {
  const auto album = make_folder("album", kFolderA);
  const CataloguedFile good = add_file(kFolderA, album, "good.jpg", "good photo bytes");
  const CataloguedFile corrupt = add_file(kFolderA, album, "sub/corrupt.jpg", "corrupt photo bytes");
  const CataloguedFile gone = add_file(kFolderA, album, "gone.jpg", "gone bytes");
  const CataloguedFile changed = add_file(kFolderA, album, "changed.jpg", "changed");
  add_file(kFolderA, album, "nohash.jpg", "no hash here", /*hashed=*/false);
  const auto drive = make_folder("drive", kFolderB);
  add_file(kFolderB, drive, "b1.jpg", "b1 bytes");
  add_file(kFolderB, drive, "b2.jpg", "b2 bytes!");

  // corrupt keeps its size and modification time but one byte changes; gone is deleted; changed
  // grows.
  flip_byte(corrupt);
  std::filesystem::remove(gone.path);
  {
    std::ofstream grown(changed.path, std::ios::binary | std::ios::app);
    grown << " and grown";
  }
  // The drive is unplugged: its folder is gone from where it was published.
  std::filesystem::rename(drive, tmp() / "drive-elsewhere");

  const std::string run_id = run_to_end();
  ASSERT_FALSE(run_id.empty());
  EXPECT_FALSE(verifier().current_status());

  // Catalogued sizes of the seven files in order are good 16, corrupt 19, gone 10, changed 7,
  // nohash 12, b1 8 and b2 9, 81 in all. The removed and the grown files count at their catalogued
  // sizes.
  const std::int64_t bytes = 16 + 19 + 10 + 7 + 12 + 8 + 9;
  // verified missing offline modified corrupted unreadable unhashed
  EXPECT_EQ(run_row(run_id), "done||7/7|1 1 2 1 1 0 1|" + std::to_string(bytes) + "/" + std::to_string(bytes) + "|closed");

  auto db = catalog_db();
  // Only the folders that hold files are listed, in folder order.
  EXPECT_EQ(testing::query_text(db, "SELECT folder_ids FROM integrity_runs WHERE run_id = ?1", run_id),
            "[\"" + kFolderA + "\",\"" + kFolderB + "\"]");
  // Only the good file is stamped as verified.
  EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM files WHERE last_hash_verified_at = ?1", store().now_secs()), 1);
  EXPECT_EQ(testing::query_int(db, "SELECT id FROM files WHERE last_hash_verified_at IS NOT NULL"), good.id);

  struct Expected {
    const CataloguedFile* file;
    std::string rel_path;
    std::string state;
    std::string message;
    bool observed;  // whether the check hashed the file
  };
  // Offline, unhashed and verified files leave no finding. Only the corrupt file gets an observed
  // digest; the missing and modified files are reported without one.
  const std::vector<Expected> expected = {
      {&corrupt, "sub/corrupt.jpg", "corrupted",
       "the bytes differ although size and modification time are unchanged: possible corruption", true},
      {&gone, "gone.jpg", "missing", "the file is gone", false},
      {&changed, "changed.jpg", "modified", "the file was modified or replaced since it was catalogued", false},
  };
  EXPECT_EQ(findings_of(run_id), static_cast<std::int64_t>(expected.size()));
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.rel_path);
    auto stmt = db.prepare(
        "SELECT folder_id, file_id, file_uuid, rel_path, state, message, lower(hex(expected_digest)), "
        "COALESCE(length(observed_digest), 0), COALESCE(lower(hex(observed_digest)), ''), found_at "
        "FROM integrity_findings WHERE run_id = ?1 AND file_id = ?2");
    ASSERT_TRUE(stmt);
    stmt->bind(1, run_id).bind(2, e.file->id);
    auto row = stmt->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(stmt->column_text(0), kFolderA);
    EXPECT_EQ(stmt->column_text(2), e.file->uuid);
    EXPECT_EQ(stmt->column_text(3), e.rel_path);
    EXPECT_EQ(stmt->column_text(4), e.state);
    EXPECT_EQ(stmt->column_text(5), e.message);
    EXPECT_EQ(stmt->column_text(6), base::to_hex(e.file->digest));
    // An observed digest is 32 bytes, and for the corrupt file it differs from the expected one.
    EXPECT_EQ(stmt->column_int64(7), e.observed ? 32 : 0);
    if (e.observed) {
      EXPECT_NE(stmt->column_text(8), stmt->column_text(6));
    }
    // found_at is the store's current time.
    EXPECT_EQ(stmt->column_int64(9), store().now_secs());
  }

  std::vector<nlohmann::json> events;
  for (const auto& line : read_event_log_lines(data_dir())) {
    auto event = nlohmann::json::parse(line);
    // Each match goes to the front, which reverses the order the lines come in; the checks then
    // expect the start event first.
    if (event["event"].get<std::string>().starts_with("archive_verify_")) events.insert(events.begin(), event);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "archive_verify_started");
  // The start event counts the chosen folders, 2 here.
  EXPECT_EQ(events[0]["fields"], (nlohmann::json{{"folders", 2}, {"run_id", run_id}}));
  EXPECT_EQ(events[1]["event"], "archive_verify_finished");
  // The finish event carries the checked total and the failure counts, but not the verified or
  // unhashed counts.
  EXPECT_EQ(events[1]["fields"], (nlohmann::json{{"checked", 7},
                                                 {"corrupted", 1},
                                                 {"missing", 1},
                                                 {"modified", 1},
                                                 {"offline", 2},
                                                 {"run_id", run_id},
                                                 {"state", "done"},
                                                 {"unreadable", 0}}));
}

// The list names C, then A, then C again. The run takes A and C once each in folder order and
// skips B, giving 7 + 1 = 8 bytes.
TEST_F(ArchiveVerifierTest, ChosenFoldersAreTakenOnceEachInFolderOrder) {
  const auto a = make_folder("a", kFolderA);
  add_file(kFolderA, a, "x.jpg", "x bytes");
  const auto b = make_folder("b", kFolderB);
  add_file(kFolderB, b, "y.jpg", "y bytes!");
  const auto c = make_folder("c", kFolderC);
  add_file(kFolderC, c, "z.jpg", "z");

  const std::string run_id = run_to_end({kFolderC, kFolderA, kFolderC});
  auto db = catalog_db();
  EXPECT_EQ(testing::query_text(db, "SELECT folder_ids FROM integrity_runs WHERE run_id = ?1", run_id),
            "[\"" + kFolderA + "\",\"" + kFolderC + "\"]");
  EXPECT_EQ(run_row(run_id), "done||2/2|2 0 0 0 0 0 0|8/8|closed");
}

// A single unknown id refuses the whole start: no run row, nothing running, and the next start is
// not held up.
TEST_F(ArchiveVerifierTest, AnUnknownFolderStartsNothing) {
  const auto a = make_folder("a", kFolderA);
  add_file(kFolderA, a, "x.jpg", "x bytes");

  auto refused = verifier().start({kFolderA, "no-such-folder"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown folder");
  EXPECT_FALSE(verifier().current_status());
  auto db = catalog_db();
  EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM integrity_runs"), 0);
  EXPECT_EQ(verifier().cancel(), kNoVerificationRunning);

  EXPECT_EQ(run_row(run_to_end({kFolderA})), "done||1/1|1 0 0 0 0 0 0|7/7|closed") << "the next start is not held up";
}

// With no folders the run finishes at once with all counts 0 and a closed row.
TEST_F(ArchiveVerifierTest, AnAgentWithoutFoldersFinishesAtOnce) {
  EXPECT_EQ(run_row(run_to_end()), "done||0/0|0 0 0 0 0 0 0|0/0|closed");
}

// With batch_size 2, findings and verified marks are flushed every second file and at the end. The
// run row's checked count is written only when enough time has passed.
TEST_F(ArchiveVerifierTest, FindingsAndMarksAreWrittenInBatchesAndTheRowIsPaced) {
  const auto a = make_folder("a", kFolderA);
  std::vector<CataloguedFile> files;
  for (int i = 0; i < 5; ++i) files.push_back(add_file(kFolderA, a, "f" + std::to_string(i) + ".jpg", "bytes " + std::to_string(i)));
  std::filesystem::remove(files[1].path);
  std::filesystem::remove(files[3].path);

  // After each file: rows written so far (findings and marks), and the
  // checked count the run row holds.
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  ArchiveVerifierOptions options;
  options.batch_size = 2;
  // Runs after each file, so the counts read here show what was already written by then.
  options.after_file = [&](const VerificationStatus& live) {
    auto db = catalog_db();
    seen.emplace_back(findings_of(live.run_id) + verified_marks(),
                      testing::query_int(db, "SELECT checked FROM integrity_runs WHERE run_id = ?1", live.run_id));
    // Moving the clock 3 seconds after the second file lets the run row take checked 3 after the
    // third; no more time passes after that, so it stays at 3.
    if (live.checked == 2) steady_.advance(std::chrono::seconds(3));
  };
  const std::string run_id = [&] {
    verifier(std::move(options));
    return run_to_end();
  }();

  // Traced per file: good (nothing written, row 0), missing (batch of 2 flushed, row 0), good (row
  // now 3), missing (second batch, 4), good (held in a partial batch, row still 3).
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {{0, 0}, {2, 0}, {2, 3}, {4, 3}, {4, 3}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(findings_of(run_id) + verified_marks(), 5) << "the last, partial batch is written at the end";
  // Three verified files and two missing ones, five files of 7 bytes for 35 bytes.
  EXPECT_EQ(run_row(run_id), "done||5/5|3 2 0 0 0 0 0|35/35|closed");
}

struct CancelCase {
  std::int64_t after;  // files checked when the cancel arrives
  std::string row;
  std::int64_t findings;
};

// Each CancelCase runs the same four-file folder with the odd-numbered files removed.
class ArchiveVerifierCancelTest : public testing::VerifyTest, public ::testing::WithParamInterface<CancelCase> {};

// A cancel requested from after_file ends the run once the current file is done; the run closes as
// cancelled and what was checked stays counted.
TEST_P(ArchiveVerifierCancelTest, CancelStopsAfterTheFileBeingChecked) {
  const CancelCase& c = GetParam();
  const auto a = make_folder("a", kFolderA);
  for (int i = 0; i < 4; ++i) {
    const auto file = add_file(kFolderA, a, "f" + std::to_string(i) + ".jpg", "bytes " + std::to_string(i));
    if (i % 2 == 1) std::filesystem::remove(file.path);
  }
  std::string answer;
  ArchiveVerifierOptions options;
  options.after_file = [&](const VerificationStatus& live) {
    // cancel is called from inside the callback once checked reaches c.after.
    if (live.checked == c.after) answer = verifier().cancel();
  };
  verifier(std::move(options));
  const std::string run_id = run_to_end();

  EXPECT_EQ(answer, kVerificationCancelRequested);
  EXPECT_EQ(run_row(run_id), c.row);
  EXPECT_EQ(findings_of(run_id), c.findings) << "what was checked before the cancel is kept";
  // Once the run has ended there is nothing left to cancel.
  EXPECT_EQ(verifier().cancel(), kNoVerificationRunning);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ArchiveVerifierCancelTest,
    ::testing::Values(CancelCase{2, "cancelled|verification cancelled|2/4|1 1 0 0 0 0 0|14/28|closed", 1},
                      CancelCase{4, "cancelled|verification cancelled|4/4|2 2 0 0 0 0 0|28/28|closed", 2}));

// A second start while a run is active is answered, not failed: accepted is false with the
// already-running message, and no second run row appears.
TEST_F(ArchiveVerifierTest, ASecondStartIsRefusedWhileARunIsActive) {
  const auto a = make_folder("a", kFolderA);
  add_file(kFolderA, a, "x.jpg", "x bytes");
  add_file(kFolderA, a, "y.jpg", "y bytes");

  std::optional<AgentResult<VerificationStart>> second;
  std::optional<VerificationStatus> live_seen;
  ArchiveVerifierOptions options;
  options.after_file = [&](const VerificationStatus& live) {
    // Act only after the first of the two files.
    if (live.checked != 1) return;
    live_seen = verifier().current_status();
    // Unknown ids too: "already running" is answered before they are looked at.
    second = verifier().start({"no-such-folder"});
  };
  verifier(std::move(options));
  const std::string run_id = run_to_end();

  ASSERT_TRUE(second && *second);
  EXPECT_FALSE((*second)->accepted);
  EXPECT_EQ((*second)->message, kVerificationAlreadyRunning);
  ASSERT_TRUE(live_seen);
  EXPECT_EQ(live_seen->run_id, run_id);
  EXPECT_EQ(live_seen->state, "verifying");
  EXPECT_EQ(live_seen->checked, 1);
  EXPECT_EQ(live_seen->total, 2);
  auto db = catalog_db();
  EXPECT_EQ(testing::query_int(db, "SELECT COUNT(*) FROM integrity_runs"), 1);
}

// Of two starts from two threads exactly one is accepted, and the other gets the already-running
// message.
TEST_F(ArchiveVerifierTest, OfTwoSimultaneousStartsOneIsAccepted) {
  const auto a = make_folder("a", kFolderA);
  add_file(kFolderA, a, "x.jpg", "x bytes");
  // Paused processing holds the accepted run before its first file until it
  // is cancelled, so the other start always finds it active.
  ArchiveVerifierOptions options;
  options.pause = std::make_shared<std::atomic<bool>>(true);
  verifier(std::move(options));

  // Each slot starts as a valid result, so the threads only overwrite it.
  std::vector<AgentResult<VerificationStart>> answers(2, VerificationStart{});
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = verifier().start({}); });
  }
  for (auto& t : threads) t.join();
  int accepted = 0;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().full_text();
    if (answer->accepted) ++accepted;
    else EXPECT_EQ(answer->message, kVerificationAlreadyRunning);
  }
  EXPECT_EQ(accepted, 1);

  // Cancelling releases the paused run, and wait_until_idle lets its row become final before it is
  // read: cancelled with nothing checked.
  EXPECT_EQ(verifier().cancel(), kVerificationCancelRequested);
  verifier().wait_until_idle();
  auto db = catalog_db();
  EXPECT_EQ(testing::query_text(db, "SELECT group_concat(state || ':' || checked) FROM integrity_runs"), "cancelled:0");
}

// batch_size 1 writes after every file. f0 is verified and its mark written, f1's missing finding
// is refused by the trigger, and the run fails there, so f2 is never checked.
TEST_F(ArchiveVerifierTest, AFailedWriteFailsTheRunAndKeepsEarlierBatches) {
  const auto a = make_folder("a", kFolderA);
  add_file(kFolderA, a, "f0.jpg", "bytes 0");
  std::filesystem::remove(add_file(kFolderA, a, "f1.jpg", "bytes 1").path);
  add_file(kFolderA, a, "f2.jpg", "bytes 2");
  {
    auto db = catalog_db();
    testing::exec(db,
                  "CREATE TRIGGER refuse_missing BEFORE INSERT ON integrity_findings WHEN NEW.state = 'missing' "
                  "BEGIN SELECT RAISE(ABORT, 'findings refused'); END");
  }
  ArchiveVerifierOptions options;
  options.batch_size = 1;
  verifier(std::move(options));
  const std::string run_id = run_to_end();

  auto db = catalog_db();
  EXPECT_EQ(testing::query_text(db, "SELECT state FROM integrity_runs WHERE run_id = ?1", run_id), "failed");
  EXPECT_NE(testing::query_text(db, "SELECT message FROM integrity_runs WHERE run_id = ?1", run_id).find("findings refused"),
            std::string::npos);
  // run_row starts with "failed|", whose bar is at index 6, so searching from 7 finds the bar
  // after the message and drops the state and the database message. The rest shows 2 of 3 files
  // checked and 14 of 21 bytes.
  EXPECT_EQ(run_row(run_id).substr(run_row(run_id).find('|', 7)), "|2/3|1 1 0 0 0 0 0|14/21|closed")
      << "the third file is never checked";
  EXPECT_EQ(verified_marks(), 1) << "the first batch stays written";
  // The refused finding is not written.
  EXPECT_EQ(findings_of(run_id), 0);
  EXPECT_FALSE(verifier().current_status());
}

// With the pool shut down the run cannot be handed to a worker. Each attempt fails with the
// not-started error and closes its run row as failed with a finish time, so the second attempt is
// not blocked as already running.
TEST_F(ArchiveVerifierTest, ARunThatCannotBeHandedOnIsClosedAsFailed) {
  const auto a = make_folder("a", kFolderA);
  add_file(kFolderA, a, "x.jpg", "x bytes");
  pool_.shutdown();

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto started = verifier().start({});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), kVerificationNotStarted) << "not \"already running\" on the second attempt";
    EXPECT_FALSE(verifier().current_status());
  }
  auto db = catalog_db();
  // Two failed rows, one per attempt, each with the not-started message and finished_at set.
  EXPECT_EQ(testing::query_text(db, "SELECT group_concat(state || ':' || message || ':' || (finished_at IS NOT NULL)) "
                                    "FROM integrity_runs"),
            std::string("failed:") + std::string(kVerificationNotStarted) + ":1,failed:" +
                std::string(kVerificationNotStarted) + ":1");
}

// The trigger refuses the update that marks the run done. The error goes to standard error, the
// row stays open as verifying, and the verifier slot is still freed.
TEST_F(ArchiveVerifierTest, AFinalRecordThatCannotBeSavedIsToldOnStandardErrorAndClosedAtTheNextStart) {
  const auto a = make_folder("a", kFolderA);
  add_file(kFolderA, a, "x.jpg", "x bytes");
  {
    auto db = catalog_db();
    testing::exec(db,
                  "CREATE TRIGGER refuse_end BEFORE UPDATE ON integrity_runs WHEN NEW.state = 'done' "
                  "BEGIN SELECT RAISE(ABORT, 'end refused'); END");
  }
  ::testing::internal::CaptureStderr();
  const std::string run_id = run_to_end();
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("could not save the archive verification: "), std::string::npos) << told;
  EXPECT_NE(told.find("end refused"), std::string::npos) << told;
  // The row still shows 0 checked and 0 of 7 bytes, the values it held before the refused final
  // update.
  EXPECT_EQ(run_row(run_id), "verifying||0/1|0 0 0 0 0 0 0|0/7|open");
  EXPECT_FALSE(verifier().current_status()) << "the slot is free for the next run";

  // The next close finds that one open row and marks it cancelled with the interrupted message.
  EXPECT_EQ(close_unfinished_verifications(store()).value_or(-1), 1);
  EXPECT_EQ(run_row(run_id), "cancelled|" + std::string(kVerificationInterrupted) + "|0/1|0 0 0 0 0 0 0|0/7|closed");
}

// Opening the verifier closes this agent's unfinished runs; when that fails, the error is printed
// and the verifier still opens.
TEST_F(ArchiveVerifierTest, AFailedCleanUpIsToldOnStandardErrorAndStartUpGoesOn) {
  {
    auto db = catalog_db();
    testing::exec(db, "INSERT INTO integrity_runs (run_id, started_at, state) VALUES ('own-open', 10, 'verifying')");
    testing::exec(db,
                  "CREATE TRIGGER refuse_close BEFORE UPDATE ON integrity_runs "
                  "BEGIN SELECT RAISE(ABORT, 'close refused'); END");
  }
  ::testing::internal::CaptureStderr();
  auto verifier = open_archive_verifier(store(), pool_);
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find("could not close unfinished archive verifications: "), std::string::npos) << told;
  EXPECT_NE(told.find("close refused"), std::string::npos) << told;
  ASSERT_TRUE(verifier);
  EXPECT_FALSE(verifier->current_status());
}

// Reopening the verifier on the same data closes only this agent's open runs. own-open becomes
// cancelled at the current time with the interrupted message and keeps checked 3. The peer's open
// run and the finished own run stay unchanged, and findings remain.
TEST_F(ArchiveVerifierTest, ARestartClosesOnlyThisAgentsUnfinishedRuns) {
  {
    auto db = catalog_db();
    testing::exec(db, "INSERT INTO integrity_runs (run_id, started_at, state, checked) VALUES ('own-open', 10, 'verifying', 3)");
    testing::exec(db,
                  "INSERT INTO integrity_runs (run_id, started_at, finished_at, state, checked) "
                  "VALUES ('own-done', 5, 6, 'done', 4)");
    testing::exec(db,
                  "INSERT INTO integrity_runs (owner_id, origin_id, run_id, started_at, state, checked, sync_version) "
                  "VALUES (7, 41, 'peer-open', 20, 'verifying', 2, 900)");
    testing::exec(db,
                  "INSERT INTO integrity_findings (run_id, folder_id, file_id, file_uuid, rel_path, state, message, "
                  "found_at) VALUES ('own-open', 'f', 1, 'u', 'a.jpg', 'missing', 'the file is gone', 10)");
  }
  // One text line per run row with owner, origin, state, finish time, message, checked and
  // sync_version, so rows can be compared before and after the restart.
  const auto row_text = [&](const std::string& run_id) {
    auto db = catalog_db();
    return testing::query_text(db,
                               "SELECT owner_id || '|' || COALESCE(origin_id, '-') || '|' || state || '|' || "
                               "COALESCE(finished_at, '-') || '|' || message || '|' || checked || '|' || sync_version "
                               "FROM integrity_runs WHERE run_id = ?1",
                               run_id);
  };
  const std::string peer_before = row_text("peer-open");
  const std::string done_before = row_text("own-done");

  // The agent starts again on the same data.
  open_state();
  auto restarted = open_archive_verifier(store(), pool_);

  auto db = catalog_db();
  EXPECT_EQ(testing::query_text(db, "SELECT state || '|' || finished_at || '|' || message || '|' || checked "
                                    "FROM integrity_runs WHERE run_id = 'own-open'"),
            "cancelled|" + std::to_string(store().now_secs()) + "|" + std::string(kVerificationInterrupted) + "|3");
  EXPECT_EQ(row_text("peer-open"), peer_before) << "another agent's run is that agent's to close";
  EXPECT_EQ(row_text("own-done"), done_before);
  EXPECT_EQ(findings_of("own-open"), 1) << "findings written before the stop remain";
  EXPECT_FALSE(restarted->current_status());
  EXPECT_EQ(restarted->cancel(), kNoVerificationRunning);
  // The peer's open run is not counted, so a second close finds nothing to close.
  EXPECT_EQ(close_unfinished_verifications(store()).value_or(-1), 0);
}

}  // namespace
}  // namespace morvane::agent
