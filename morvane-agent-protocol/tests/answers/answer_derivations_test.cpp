// The pure derivations behind answers: the agent's scan state word, the
// schema texts, table names, protocol checks and the table-page cut.
#include <gtest/gtest.h>

#include <array>

#include "morvane/protocol/answers/check_outcome.h"
#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/answers/database_version.h"
#include "morvane/protocol/answers/folder_page_counts.h"
#include "morvane/protocol/answers/scan_state.h"
#include "morvane/protocol/messages/sql_value.h"
#include "morvane/protocol/answers/sync_table.h"
#include "morvane/protocol/answers/table_page_cut.h"

namespace morvane::protocol {
namespace {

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

TEST(DatabaseVersion, LevelsAndNewestMigration) {
  std::vector<MigrationSet> catalog_sets{{"catalog", {}}, {"sync", {"2_sync_log.sql", "3_delete_bitmaps.sql", "4_cursors.sql"}}};
  for (int i = 1; i <= 10; ++i) catalog_sets[0].files.push_back(std::to_string(i) + "_step.sql");
  catalog_sets[0].files.back() = "10_track_filesystem_changes.sql";
  const std::vector<MigrationSet> agent_sets{{"agent", {"1_a.sql", "2_b.sql", "3_c.sql", "4_d.sql"}}};

  std::vector<AppliedMigration> catalog_rows;
  for (const auto& f : catalog_sets[0].files) catalog_rows.push_back({f, 100});
  std::vector<AppliedMigration> agent_rows{{"1_a.sql", 90}, {"2_b.sql", 90}, {"3_c.sql", 100}, {"4_d.sql", 100}};

  // Catalogue without its sync migrations; both databases' newest in the same second.
  auto catalog = summarise_migrations(catalog_sets, catalog_rows);
  auto agent = summarise_migrations(agent_sets, agent_rows);
  auto version = agent_database_version(catalog, agent);
  EXPECT_EQ(version.database_version, "catalog 10 \u00b7 sync 0 \u00b7 agent 4");
  EXPECT_EQ(version.database_migration, "10_track_filesystem_changes.sql");

  for (const auto& f : catalog_sets[1].files) catalog_rows.push_back({f, 100});
  agent_rows.push_back({"4_d.sql", 101});
  catalog = summarise_migrations(catalog_sets, catalog_rows);
  agent = summarise_migrations(agent_sets, agent_rows);
  version = agent_database_version(catalog, agent);
  EXPECT_EQ(version.database_version, "catalog 10 \u00b7 sync 4 \u00b7 agent 4");
  EXPECT_EQ(version.database_migration, "4_d.sql");  // strictly later

  EXPECT_EQ(agent_database_version(summarise_migrations(catalog_sets, {}), summarise_migrations(agent_sets, {})),
            (DatabaseVersion{"catalog 0 \u00b7 sync 0 \u00b7 agent 0", ""}));

  const std::vector<std::pair<std::string, std::uint32_t>> numbers = {
      {"10_x.sql", 10}, {"x_1.sql", 0}, {"7.sql", 0}, {"_7.sql", 0}, {"4294967296_x", 0}, {"4294967295_x", 4294967295u}};
  for (const auto& [name, number] : numbers) EXPECT_EQ(migration_number(name), number) << name;
}

TEST(SyncTables, ExactNamesOnly) {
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
  EXPECT_EQ(check_request_protocol(5).error(), "unsupported protocol 5; agent supports 6..=6");
  EXPECT_EQ(agent_control_path("PullFolder"), "/morvane.agent.v1.AgentControl/PullFolder");
  EXPECT_EQ(local_catalog_path("RunChunked"), "/morvane.agent.v1.LocalCatalog/RunChunked");

  pb::EnrollResponse answer;
  EXPECT_EQ(check_enroll_protocol(answer).error(), "the agent did not report a protocol range");
  *answer.mutable_protocol() = served_protocol_range();
  EXPECT_TRUE(check_enroll_protocol(answer).has_value());
  answer.mutable_protocol()->set_min(7);
  answer.mutable_protocol()->set_max(9);
  EXPECT_EQ(check_enroll_protocol(answer).error(), "agent protocol 7..=9 is incompatible with this agent's 6..=6");
}

// Rows and words named by their versions; "w" marks a word.
struct WindowFixture {
  std::vector<pb::TableRow> rows;
  std::vector<pb::DeleteWord> words;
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
  EXPECT_EQ(table_row_size_estimate(rows[0]), 1536u * 1024 + 8);
  const TableWindow window{rows, {}, false, false, 12};
  auto cut = cut_table_page(window, 2000);
  EXPECT_EQ(cut.rows, 2u);
  EXPECT_TRUE(cut.more);
  EXPECT_EQ(cut.next_version, 11);

  pb::TablePage page;
  fill_table_page(page, window, cut);
  EXPECT_EQ(page.rows_size(), 2);
  EXPECT_EQ(page.next_version(), 11);
  EXPECT_TRUE(page.more());

  for (auto [requested, effective] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 2000}, {1, 1}, {1999, 1999}, {2000, 2000}, {5000, 2000}}) {
    EXPECT_EQ(effective_table_page_limit(requested), effective) << requested;
  }
}

TEST(CheckOutcomes, WordsInStoredOrder) {
  const std::vector<std::pair<std::string, bool>> words = {{"verified", false}, {"missing", true},
                                                           {"offline", false},  {"modified", true},
                                                           {"corrupted", true}, {"unreadable", true},
                                                           {"unhashed", false}};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto outcome = parse_check_outcome(words[i].first);
    ASSERT_TRUE(outcome.has_value()) << words[i].first;
    EXPECT_EQ(static_cast<std::size_t>(*outcome), i);
    EXPECT_EQ(check_outcome_word(*outcome), words[i].first);
    EXPECT_EQ(check_outcome_is_finding(*outcome), words[i].second) << words[i].first;
    EXPECT_EQ(check_outcome_message(*outcome).empty(), i == 0);
  }
  EXPECT_FALSE(parse_check_outcome("unknown").has_value());
  EXPECT_FALSE(parse_check_outcome("Verified").has_value());
}

TEST(SqlValues, NullIsWrittenAsTrue) {
  EXPECT_EQ(sql_null().SerializeAsString(), std::string("\x08\x01", 2));
  EXPECT_EQ(sql_integer(0).SerializeAsString(), std::string("\x10\x00", 2));
  EXPECT_EQ(sql_text("").kind_case(), pb::SqlValue::kText);
  EXPECT_EQ(sql_blob("").kind_case(), pb::SqlValue::kBlob);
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
