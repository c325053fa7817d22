// The pure derivations behind answers: the agent's scan state word, the
// schema texts, table names, protocol checks and the table-page cut.
#include <gtest/gtest.h>

#include <array>

#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/answers/database_version.h"
#include "morvane/protocol/answers/folder_page_counts.h"
#include "morvane/protocol/answers/scan_state.h"
#include "morvane/protocol/messages/sql_value.h"
#include "morvane/protocol/answers/sync_table.h"
#include "morvane/protocol/answers/table_page_cut.h"

namespace morvane::protocol {
namespace {

// agent_scan_state returns the first phase that is not idle, done, failed or cancelled. It returns
// "idle" when the list is empty or holds only those words. "Idle" is not one of them, so it counts
// as active and is returned.
TEST(ScanState, FirstActivePhaseInFolderOrder) {
  using Phases = std::vector<std::string>;
  const std::vector<std::pair<Phases, std::string>> cases = {
      {{}, "idle"},
      {{"idle", "done", "failed", "cancelled"}, "idle"},
      {{"failed", "queued", "hashing"}, "queued"},
      {{"done", "listing"}, "listing"},
      {{"Idle"}, "Idle"},  // words are exact
  };
  for (const auto& [phases, expected] : cases) EXPECT_EQ(agent_scan_state(phases), expected);
}

// The two texts are joined with " · ". The agent's migration is named only when it was applied
// strictly later, so equal times of 100 keep the catalogue's and 101 picks the agent's.
TEST(DatabaseVersion, JoinsBothTextsAndTheAgentsMigrationWinsOnlyWhenStrictlyLater) {
  const base::MigrationReport catalog{"catalog 10 \u00b7 sync 0",
                                      base::AppliedMigration{"10_track_filesystem_changes.sql", 100}};
  base::MigrationReport agent{"agent 4", base::AppliedMigration{"4_d.sql", 100}};
  // Both databases' newest in the same second: the catalogue's stays.
  EXPECT_EQ(agent_database_version(catalog, agent),
            (DatabaseVersion{"catalog 10 \u00b7 sync 0 \u00b7 agent 4", "10_track_filesystem_changes.sql"}));

  agent.latest->applied_at = 101;
  EXPECT_EQ(agent_database_version(catalog, agent).database_migration, "4_d.sql");

  // Only one database records a migration.
  EXPECT_EQ(agent_database_version({"catalog 0 \u00b7 sync 0", std::nullopt}, agent).database_migration, "4_d.sql");
  // When only one side records a migration, that one is named, whatever its time.
  EXPECT_EQ(agent_database_version(catalog, {"agent 0", std::nullopt}).database_migration,
            "10_track_filesystem_changes.sql");
  // When neither side records a migration, the name is empty, but the texts are still joined.
  EXPECT_EQ(agent_database_version({"catalog 0 \u00b7 sync 0", std::nullopt}, {"agent 0", std::nullopt}),
            (DatabaseVersion{"catalog 0 \u00b7 sync 0 \u00b7 agent 0", ""}));
}

TEST(SyncTables, ExactNamesOnly) {
  // Each of the nine tables survives a trip from name to parse and back. Parsing does no case
  // folding or trimming, and it rejects the empty name and SQLite's own table.
  ASSERT_EQ(kSyncTables.size(), 9u);
  for (SyncTable t : kSyncTables) EXPECT_EQ(parse_sync_table(sync_table_name(t)), t);
  EXPECT_EQ(sync_table_name(kSyncTables.front()), "sources");
  EXPECT_EQ(sync_table_name(kSyncTables.back()), "folder_summaries");
  for (const char* name : {"Files", " files", "files ", "", "sqlite_master"}) {
    EXPECT_FALSE(parse_sync_table(name).has_value()) << name;
  }
  EXPECT_EQ(not_a_synchronized_table("Files"), "Files is not a synchronized table");
}

TEST(ProtocolChecks, RequestAndEnrolment) {
  EXPECT_TRUE(check_request_protocol(6).has_value());
  // Only protocol 6 is served, written as the inclusive range 6..=6.
  EXPECT_EQ(check_request_protocol(5).error(), "unsupported protocol 5; agent supports 6..=6");
  EXPECT_EQ(agent_control_path("PullFolder"), "/morvane.agent.v1.AgentControl/PullFolder");
  EXPECT_EQ(local_catalog_path("RunChunked"), "/morvane.agent.v1.LocalCatalog/RunChunked");

  pb::EnrollResponse answer;
  // An answer without the protocol field fails before any range is compared.
  EXPECT_EQ(check_enroll_protocol(answer).error(), "the agent did not report a protocol range");
  *answer.mutable_protocol() = served_protocol_range();
  EXPECT_TRUE(check_enroll_protocol(answer).has_value());
  // The range 7..9 shares no version with 6..6, so it is refused.
  answer.mutable_protocol()->set_min(7);
  answer.mutable_protocol()->set_max(9);
  EXPECT_EQ(check_enroll_protocol(answer).error(), "agent protocol 7..=9 is incompatible with this agent's 6..=6");
}

// Rows and words named by their versions; "w" marks a word.
struct WindowFixture {
  std::vector<pb::TableRow> rows;
  std::vector<pb::DeleteWord> words;
  // Each row gets one integer value equal to its version, so rows differ only by version; each
  // word carries just a version.
  WindowFixture(std::vector<std::int64_t> row_versions, std::vector<std::int64_t> word_versions) {
    for (auto v : row_versions) {
      pb::TableRow r;
      r.set_version(v);
      r.add_values()->set_integer(v);
      rows.push_back(r);
    }
    for (auto v : word_versions) {
      pb::DeleteWord w;
      w.set_version(v);
      words.push_back(w);
    }
  }
  TableWindow window(bool rows_short = false, bool words_short = false) const {
    // The last field, 100, is what next_version reports when the whole window fits.
    return TableWindow{rows, words, rows_short, words_short, 100};
  }
};

TEST(TablePageCut, CutsOnlyBetweenVersions) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> rows, words;
    std::uint32_t limit;
    bool rows_short;
    TablePageCut expected;
  };
  // When more is set, next_version is the version of the last row or word taken: rows 1 and 2 with
  // limit 1 stop after row 1 and report 1. A version is never split, so all of rows 3, 3, 3 go
  // though the limit is 2, and word 5 goes with row 5.
  const std::vector<Case> cases = {
      {"empty window", {}, {}, 2000, false, {0, 0, false, 100}},
      {"everything fits", {1, 2, 3}, {2}, 10, false, {3, 1, false, 100}},
      {"limit one", {1, 2}, {}, 1, false, {1, 0, true, 1}},
      {"word before a row of its version; cut between them would split", {5, 6}, {5}, 1, false, {1, 1, true, 5}},
      {"a version stays whole past the limit", {3, 3, 3, 4}, {}, 2, false, {3, 0, true, 3}},
      {"a read cut short ends the page where it stopped", {3, 3, 3}, {}, 2, true, {3, 0, true, 3}},
      {"words only", {}, {7, 8, 9}, 2, false, {0, 2, true, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowFixture fixture(c.rows, c.words);
    // rows_short marks a read that stopped early, so more stays true even when every row fits.
    const auto cut = cut_table_page(fixture.window(c.rows_short), c.limit);
    EXPECT_EQ(cut.rows, c.expected.rows);
    EXPECT_EQ(cut.words, c.expected.words);
    EXPECT_EQ(cut.more, c.expected.more);
    EXPECT_EQ(cut.next_version, c.expected.next_version);
  }
}

TEST(TablePageCut, SizeBudgetAndLimits) {
  // Two rows of 1.5 MiB text: the second passes the budget and waits for the next page.
  std::vector<pb::TableRow> rows(3);
  for (int i = 0; i < 3; ++i) {
    rows[i].set_version(10 + i);
    rows[i].add_values()->set_text(std::string(1536 * 1024, 'x'));
    rows[i].add_values();  // no member: counts nothing
    rows[i].add_values()->set_null(true);
  }
  // Here the estimate is the text's byte length plus 8.
  EXPECT_EQ(table_row_size_estimate(rows[0]), 1536u * 1024 + 8);
  const TableWindow window{rows, {}, false, false, 12};
  // All three rows fit the limit of 2000, yet the cut stops at two, so the size estimate ends the
  // page. next_version 11 is the version of the second row.
  auto cut = cut_table_page(window, 2000);
  EXPECT_EQ(cut.rows, 2u);
  EXPECT_TRUE(cut.more);
  EXPECT_EQ(cut.next_version, 11);

  pb::TablePage page;
  // fill_table_page copies the cut into the page: the two rows, next_version and more.
  fill_table_page(page, window, cut);
  EXPECT_EQ(page.rows_size(), 2);
  EXPECT_EQ(page.next_version(), 11);
  EXPECT_TRUE(page.more());

  for (auto [requested, effective] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 2000}, {1, 1}, {1999, 1999}, {2000, 2000}, {5000, 2000}}) {
    EXPECT_EQ(effective_table_page_limit(requested), effective) << requested;
  }
}

TEST(SqlValues, NullIsWrittenAsTrue) {
  // A null is written as true, and a zero integer is still written, so the chosen kind survives
  // the wire. Empty text and an empty blob keep their kind the same way.
  EXPECT_EQ(sql_null().SerializeAsString(), std::string("\x08\x01", 2));
  EXPECT_EQ(sql_integer(0).SerializeAsString(), std::string("\x10\x00", 2));
  EXPECT_EQ(sql_text("").kind_case(), pb::SqlValue::kText);
  EXPECT_EQ(sql_blob("").kind_case(), pb::SqlValue::kBlob);
  // The double takes one key byte and eight value bytes.
  EXPECT_EQ(sql_real(0.0).SerializeAsString().size(), 9u);
}

TEST(FolderPageCounts, FirstMiddleAndLastPagesOfARound) {
  const FolderCounts at_watermark{10, 7};
  const FolderCounts at_round{9, 6};
  struct Case {
    const char* name;
    std::int64_t after_file, round_watermark;
    bool more;
    std::array<std::uint64_t, 4> expected;  // file, thumbnail, remaining files, remaining thumbnails
  };
  // Totals are set only on a round's first page, where after_file is 0. Remaining counts are set
  // only when more is false: from at_round when a round watermark exists, from at_watermark on a
  // one-page round at position 0, and not at all on a last page at 80 without a round watermark.
  const std::vector<Case> cases = {
      {"a round of one page", 0, 0, false, {10, 7, 10, 7}},
      {"first of three", 0, 0, true, {10, 7, 0, 0}},
      {"second of three", 40, 500, true, {0, 0, 0, 0}},
      {"last of three", 80, 500, false, {0, 0, 9, 6}},
      {"last page without a round watermark", 80, 0, false, {0, 0, 0, 0}},
      {"negative positions count as 0", -3, -1, false, {10, 7, 10, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb::FolderPage page;
    page.set_more(c.more);
    set_folder_page_counts(page, c.after_file, c.round_watermark, at_watermark, at_round);
    EXPECT_EQ((std::array<std::uint64_t, 4>{page.file_count(), page.thumbnail_count(), page.remaining_files(),
                                            page.remaining_thumbnails()}),
              c.expected);
  }
}

}  // namespace
}  // namespace morvane::protocol
