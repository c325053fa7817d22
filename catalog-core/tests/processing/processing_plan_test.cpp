/*
 * Tests the planner, which decides per file what processing is still missing for the file's
 * current size and modification time. PlanQueries reads one FileWorkState per listed file of a
 * folder, in path order, and also gives full records by id in batches. decide_file_work turns one
 * state, the wanted conditions and which models are active into a PlannedFile. plan_file_work then
 * runs the whole pass and returns the counters. PlanTest's SetUp builds a.jpg as a fully processed
 * photo, and each test changes that baseline with SQL.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "processing/processing_fixture.h"

using namespace morvane::catalog;

namespace {

class PlanTest : public morvane::catalog::testing::ProcessingTest {
 protected:
  // Every state the folder's state query hands over, in its order.
  std::vector<FileWorkState> folder_states(PlanQueries& queries, std::int64_t folder = 1) {
    std::vector<FileWorkState> states;
    // The callback returns an empty success, so the reading goes on through every state.
    auto read = queries.for_each_file_state(folder, [&](const FileWorkState& s) -> CatalogResult<void> {
      states.push_back(s);
      return {};
    });
    EXPECT_TRUE(read) << read.error().to_string();
    return states;
  }

  // One photo whose every result is recorded for its current version.
  void SetUp() override {
    // a.jpg gets content 7, whose hashed size and mtime equal the file's, metadata in state ok,
    // five fingerprints at version 1 and a still thumbnail taken from the current size and mtime.
    // That is the "fully processed" case with no change.
    ProcessingTest::SetUp();
    add_file("a.jpg", picture_bytes(8, 8));
    ASSERT_TRUE(db_.execute(
        "INSERT INTO content(id, exact_digest, size_bytes, created_at) VALUES (7, zeroblob(32), 1, 0);"
        "UPDATE files SET content_id = 7, hashed_size = size, hashed_mtime_ms = mtime_ms;"
        "UPDATE media_metadata SET state = 'ok';"
        "INSERT INTO content_fingerprint(content_id, algo, version, params, value, computed_at) VALUES "
        "(7, 'pdq', 1, 'input=pivot-512', x'01', 0), (7, 'p_hash', 1, 'input=pivot-512', NULL, 0), "
        "(7, 'd_hash', 1, 'input=pivot-512', x'01', 0), (7, 'wavelet', 1, 'input=pivot-512', x'01', 0), "
        "(7, 'zernike', 1, 'input=pivot-512', x'01', 0);"
        "INSERT INTO thumbnails(file_id, kind, blob_key, bytes, source_size, source_mtime_ms, created_at) "
        "SELECT id, 'still', 'k.webp', 1, size, mtime_ms, 0 FROM files;"));
  }
};

}  // namespace

TEST_F(PlanTest, PlansOnlyWhatTheCatalogueLacksForTheCurrentVersion) {
  constexpr const char* kRealSscd = "model=bundled;input=center-crop";
  struct Case {
    const char* name;
    const char* sql;
    bool sscd_loaded = false;
    bool dino_active = false;
    bool hashes = true;
    bool metadata, hash, fingerprints, thumbnail;
  } cases[] = {
      {"fully processed", "", false, false, true, false, false, false, false},
      {"metadata pending", "UPDATE media_metadata SET state = 'pending'", false, false, true, true, false, false, false},
      {"metadata error", "UPDATE media_metadata SET state = 'error'", false, false, true, false, false, false, false},
      {"sscd missing, model loaded", "", true, false, true, false, false, true, false},
      {"sscd present, model loaded",
       "INSERT INTO content_fingerprint(content_id, algo, version, params, value, computed_at) VALUES (7, 'sscd', 1, "
       "'model=bundled;input=center-crop', NULL, 0)",
       true, false, true, false, false, false, false},
      {"sscd made by another model",
       "INSERT INTO content_fingerprint(content_id, algo, version, params, value, computed_at) VALUES (7, 'sscd', 1, "
       "'model=stand-in;input=center-crop', x'00', 0)",
       true, false, true, false, false, true, false},
      {"dinohash at an old version",
       "INSERT INTO content_fingerprint(content_id, algo, version, params, value, computed_at) VALUES (7, "
       "'dinohash', 0, '', x'00', 0)",
       false, true, true, false, false, true, false},
      {"dinohash present but DINO off",
       "", false, false, true, false, false, false, false},
      {"hash failed for this version",
       "UPDATE files SET content_id = NULL, hash_failed = 1", true, false, true, false, false, false, false},
      {"hash failed for an older size",
       "UPDATE files SET content_id = NULL, hash_failed = 1, hashed_size = size - 1", false, false, true, false, true,
       true, false},
      {"hashes off, stale hash still hashed for fingerprints",
       "UPDATE files SET hashed_mtime_ms = mtime_ms - 1", false, false, false, false, true, true, false},
      {"thumbnail failed for this version",
       "DELETE FROM thumbnails; UPDATE files SET thumbnail_failure = 'x', thumbnail_failed_size = size, "
       "thumbnail_failed_mtime_ms = mtime_ms",
       false, false, true, false, false, false, false},
      {"thumbnail failed for an older version",
       "DELETE FROM thumbnails; UPDATE files SET thumbnail_failure = 'x', thumbnail_failed_size = size, "
       "thumbnail_failed_mtime_ms = mtime_ms - 5",
       false, false, true, false, false, false, true},
      {"thumbnail of an older version", "UPDATE thumbnails SET source_mtime_ms = source_mtime_ms + 1", false, false,
       true, false, false, false, true},
      {"skipped by the user",
       "UPDATE media_metadata SET state = 'pending'; DELETE FROM thumbnails; INSERT INTO scan_skipped VALUES ((SELECT "
       "id FROM files), 0, 'x')",
       true, false, true, false, false, false, false},
  };
  // Each case changes the baseline in one way. A metadata error, a hash failure or a thumbnail
  // failure recorded for the current version is not retried, while the same failure for an older
  // version is. A user skip plans nothing even with pending metadata and no thumbnail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint lets every case start from the SetUp baseline; the rollback at the end of the
    // loop undoes the case's SQL.
    ASSERT_TRUE(db_.execute("SAVEPOINT c"));
    ASSERT_TRUE(db_.execute(c.sql));
    // The queries are prepared after the case's SQL, and the resolver tells which params each
    // algorithm's current row must carry; any other algorithm gets nullopt.
    auto queries = PlanQueries::prepare(db_, [&](std::string_view algo) -> std::optional<std::string> {
      if (algo == "sscd") return kRealSscd;
      if (algo == "dinohash") return "";
      return std::nullopt;
    });
    ASSERT_TRUE(queries);
    auto states = folder_states(*queries);
    ASSERT_EQ(states.size(), 1u);
    const FileWorkState& state = states.front();
    EXPECT_EQ(state.id, scalar("SELECT id FROM files"));
    EXPECT_FALSE(state.is_video);
    // The first three conditions stay on in every case; only the fourth, hashes, comes from the
    // case, as in the one where a stale hash is still hashed because fingerprints need it.
    PlanConditions wanted{true, true, true, c.hashes};
    // The row check answers from the state alone and ignores the content id it is given.
    auto has_row = [&](std::int64_t, std::string_view algo) { return state.has_fingerprint(algo); };
    auto planned = decide_file_work(state, wanted, c.sscd_loaded, c.dino_active, has_row);
    // The decision works from the state only, so no file record is attached to the plan.
    EXPECT_EQ(planned.file, nullptr);
    EXPECT_EQ(planned.needs_metadata, c.metadata);
    EXPECT_EQ(planned.needs_hash, c.hash);
    EXPECT_EQ(planned.needs_fingerprints, c.fingerprints);
    EXPECT_EQ(planned.needs_thumbnail, c.thumbnail);
    ASSERT_TRUE(db_.execute("ROLLBACK TO c; RELEASE c"));
  }
}

// Files past one statement's batch, every third one fully processed like
// a.jpg and the others never hashed.
TEST_F(PlanTest, StatesAndRecordsOfManyFilesMatchTheCatalogueAcrossBatches) {
  // The one-byte files are not real pictures; this test only reads states and records, which need
  // no decoding.
  for (int i = 0; i < 600; ++i) add_file("many/f" + std::to_string(i) + ".jpg", {static_cast<std::uint8_t>(i)});
  // Every third id shares a.jpg's content 7, so those files also share its five fingerprint rows,
  // and each gets a current thumbnail. All metadata becomes ok, so only hashing, fingerprints and
  // thumbnails differ between processed and unprocessed files.
  ASSERT_TRUE(db_.execute(
      "UPDATE files SET content_id = 7, hashed_size = size, hashed_mtime_ms = mtime_ms WHERE id % 3 = 0;"
      "UPDATE media_metadata SET state = 'ok';"
      "INSERT INTO thumbnails(file_id, kind, blob_key, bytes, source_size, source_mtime_ms, created_at) "
      "SELECT id, 'still', 'k' || id || '.webp', 1, size, mtime_ms, 0 FROM files "
      "WHERE content_id = 7 AND id NOT IN (SELECT file_id FROM thumbnails);"));
  auto files = records();
  // 600 new files plus a.jpg from SetUp.
  ASSERT_EQ(files.size(), 601u);

  auto queries = PlanQueries::prepare(db_);
  ASSERT_TRUE(queries);
  const auto states = folder_states(*queries);
  ASSERT_EQ(states.size(), files.size());
  // The states come in path order; the listing's records in id order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(files[i].rel_path);
    ASSERT_EQ(states[i].id, files[i].id);
    const bool processed = scalar("SELECT content_id IS NOT NULL FROM files WHERE id = " + std::to_string(files[i].id)) == 1;
    EXPECT_EQ(states[i].content_id.has_value(), processed);
    EXPECT_EQ(states[i].hash_current, processed);
    EXPECT_EQ(states[i].thumbnail_current, processed);
    EXPECT_EQ(states[i].has_fingerprint("zernike"), processed);
    EXPECT_EQ(states[i].has_fingerprint("p_hash"), processed);  // a failed attempt is a row too
    EXPECT_FALSE(states[i].has_fingerprint("sscd"));
    EXPECT_FALSE(states[i].metadata_pending);
  }
  // The total used for planning progress agrees with the number of states read.
  auto counted = queries->count_files(1);
  ASSERT_TRUE(counted) << counted.error().to_string();
  EXPECT_EQ(*counted, files.size());

  // Full records of one statement's batch come back in the asked order,
  // the same as the listing's.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<std::int64_t> ids;
  // The ids run from the last one backwards, skipping every second one, so a reply in id order
  // would not match the order that was asked for.
  for (std::size_t i = 0; i < PlanQueries::kBatch; ++i) ids.push_back(files[files.size() - 1 - 2 * i].id);
  auto read = queries->file_records(ids);
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_EQ(read->size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*read)[i], files[files.size() - 1 - 2 * i]);

  // A gone row fails the batch; so does a batch larger than one statement.
  const std::vector<std::int64_t> with_gone = {files[0].id, 999999};
  auto gone = queries->file_records(with_gone);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, CatalogErrorKind::Db);
  // One id more than kBatch cannot go in one statement and is refused.
  ids.push_back(files[1].id);
  EXPECT_FALSE(queries->file_records(ids));

  ProcessingContext plain = context(false);
  // With media off and hashes off nothing is wanted, so not a single file is planned.
  plain.hashes_enabled = false;
  auto counters = plan_file_work(db_, 1, plain, make_cancel_flag(), {});
  ASSERT_TRUE(counters) << counters.error().to_string();
  EXPECT_EQ(counters->files_total, 0u);  // nothing but hashes is wanted, and hashes are off
  const auto unhashed = static_cast<std::uint64_t>(scalar("SELECT COUNT(*) FROM files WHERE content_id IS NULL"));
  // With hashes on, exactly the files without content are planned, and position 0 of the
  // algorithms is blake3.
  auto hashed = plan_file_work(db_, 1, context(false), make_cancel_flag(), {});
  ASSERT_TRUE(hashed) << hashed.error().to_string();
  EXPECT_EQ(hashed->algorithms[0].total, unhashed);
  EXPECT_EQ(hashed->files_total, unhashed);
}

// The planner considers exactly the files the listing of verifiable files
// gives for the folder: rows that are missing, displaced, not local, without
// a metadata row or of another folder are never planned, whatever they lack.
TEST_F(PlanTest, OnlyTheFolderPresentLocalFilesArePlanned) {
  // A second folder, id 2, receives elsewhere.jpg so it can be checked to show up there and not in
  // folder 1.
  const auto other = dir() / "other";
  std::filesystem::create_directories(other);
  auto src = db_.prepare("INSERT INTO sources(id, path, label, added_at) VALUES (2, ?1, 'other', 0)");
  ASSERT_TRUE(src);
  src->bind(1, other.string());
  ASSERT_TRUE(src->run());
  // Each name starts as a normal recorded file, and its one UPDATE is the only thing that keeps it
  // out of the listing.
  const char* excluded[][2] = {
      {"missing.jpg", "UPDATE files SET missing_at = 5 WHERE rel_path = 'missing.jpg'"},
      {"displaced.jpg", "UPDATE files SET displaced_path = 'x/displaced.jpg' WHERE rel_path = 'displaced.jpg'"},
      {"remote.jpg", "UPDATE files SET availability = 'remote' WHERE rel_path = 'remote.jpg'"},
      {"unread.jpg", "UPDATE files SET metadata_id = NULL WHERE rel_path = 'unread.jpg'"},
      {"elsewhere.jpg", "UPDATE files SET source_id = 2 WHERE rel_path = 'elsewhere.jpg'"},
  };
  add_file("pending.jpg", picture_bytes(8, 8, 1));
  for (const auto& e : excluded) {
    SCOPED_TRACE(e[0]);
    add_file(e[0], picture_bytes(8, 8, 2));
    ASSERT_TRUE(db_.execute(e[1]));
  }
  // Every metadata row becomes pending, so any file that got planned would have something to do.
  ASSERT_TRUE(db_.execute("UPDATE media_metadata SET state = 'pending'"));

  auto queries = PlanQueries::prepare(db_);
  ASSERT_TRUE(queries);
  std::vector<std::int64_t> listed, planned;
  for (const auto& f : records()) listed.push_back(f.id);
  for (const auto& s : folder_states(*queries)) planned.push_back(s.id);
  std::sort(planned.begin(), planned.end());
  EXPECT_EQ(planned, listed);
  // Only the two rows that no UPDATE touched are listed.
  EXPECT_EQ(planned.size(), 2u);  // a.jpg and pending.jpg
  EXPECT_EQ(queries->count_files(1).value_or(0), listed.size());  // the planning progress total
  EXPECT_EQ(folder_states(*queries, 2).size(), 1u);  // elsewhere.jpg, in its own folder

  auto counters = plan_file_work(db_, 1, context(false), make_cancel_flag(), {});
  ASSERT_TRUE(counters) << counters.error().to_string();
  // Without media, the pending metadata asks for nothing; a.jpg is already hashed, so only
  // pending.jpg needs a hash.
  EXPECT_EQ(counters->files_total, 1u);  // pending.jpg: a.jpg is fully processed
  EXPECT_EQ(counters->algorithms[0].total, 1u);
  // Two files have content after the run, a.jpg and pending.jpg, so none of the excluded files was
  // hashed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM files WHERE content_id IS NOT NULL"), 2);
  EXPECT_EQ(scalar("SELECT content_id IS NOT NULL FROM files WHERE rel_path = 'pending.jpg'"), 1);
}

TEST_F(PlanTest, AFullyProcessedFolderOpensNoFileAndReportsOnce) {
  // With the file gone, any attempt to read it would be counted as stale, so the zero stale count
  // shows it was never opened.
  std::filesystem::remove(root_ / "a.jpg");  // opening it would make it stale
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  auto counters = plan_file_work(db_, 1, context(), make_cancel_flag(),
                                 [&](std::uint64_t done, std::uint64_t total, const ProcessingCounters& c) {
                                   EXPECT_FALSE(c.planning);
                                   reports.emplace_back(done, total);
                                 });
  ASSERT_TRUE(counters) << counters.error().to_string();
  EXPECT_EQ(counters->files_total, 0u);
  EXPECT_EQ(counters->stale, 0u);
  // A pass with nothing to do still sends exactly one report, (0, 0), and that report no longer
  // counts as planning.
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

// A file that needs work has its full record read; a record that cannot
// be read ends planning with the database error. The same fault in a file
// with nothing to do is never read.
TEST_F(PlanTest, AnUnreadableRecordOfAFileThatNeedsWorkEndsPlanningWithTheDatabaseError) {
  // An invalid UTF-8 name makes the full record unreadable, but a.jpg needs nothing, so its record
  // is never read and planning succeeds.
  ASSERT_TRUE(db_.execute("UPDATE files SET name = CAST(x'ff' AS TEXT)"));
  auto untouched = plan_file_work(db_, 1, context(), make_cancel_flag(), {});
  ASSERT_TRUE(untouched) << untouched.error().to_string();
  EXPECT_EQ(untouched->files_total, 0u);

  // An older hashed mtime makes the hash stale, so the record must be read now, and the bad name
  // ends the run with a Db error.
  ASSERT_TRUE(db_.execute("UPDATE files SET hashed_mtime_ms = mtime_ms - 1"));
  auto counters = plan_file_work(db_, 1, context(), make_cancel_flag(), {});
  ASSERT_FALSE(counters);
  EXPECT_EQ(counters.error().kind, CatalogErrorKind::Db);
}

// For photos, the reader slots take the readers limit for both values, and the worker slots take
// the workers limit and the second argument (7 and 8). Video runs cap both limits at 2, and both
// slot pairs come out as {2, 4}.
TEST(EngineSettings, VideoRunsUseAtMostTwoReadersAndWorkersOutsideFastMode) {
  ScanLimits limits;
  limits.workers = 7;
  limits.readers = 4;
  auto photo = photo_engine_settings(limits, 8);
  EXPECT_EQ(photo.readers, (SlotLimits{4, 4}));
  EXPECT_EQ(photo.workers, (SlotLimits{7, 8}));
  auto video = video_engine_settings(limits, 8);
  EXPECT_EQ(video.limits.workers, 2u);
  EXPECT_EQ(video.limits.readers, 2u);
  EXPECT_EQ(video.readers, (SlotLimits{2, 4}));
  EXPECT_EQ(video.workers, (SlotLimits{2, 4}));
  // Zero limits with a zero or one second argument still give one slot, never zero.
  limits.readers = 0;
  limits.workers = 0;
  EXPECT_EQ(video_engine_settings(limits, 0).workers, (SlotLimits{1, 1}));
  EXPECT_EQ(photo_engine_settings(limits, 1).readers, (SlotLimits{1, 1}));
}
