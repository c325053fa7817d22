// PullTable over a real catalogue: a table of a few thousand rows copied
// page by page, then its changes and deletions followed from a version.
#include "morvane/agent/control/pull_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>

#include "control/paired_console_fixture.h"
#include "morvane/catalog/database/writer_lock.h"
#include "morvane/protocol/answers/page_checksum.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;
using testing::exec;
using testing::query_int;

// Pulls table pages as the paired desk console over the real catalogue.
class PullTableTest : public testing::PairedConsoleTest {
 protected:
  // A limit of 0 is the default; the limits test shows it yields 2000 rows.
  std::expected<pb::TablePage, grpc::Status> pull(const std::string& table, std::int64_t after_version,
                                                  std::uint32_t limit = 0) {
    auto request = from_desk<pb::TableRequest>();
    request.set_table(table);
    request.set_after_version(after_version);
    request.set_limit(limit);
    return pull_table(service(), desk_call(), request);
  }

  // row_versions maps each served id to its version. words maps a deletion word index to its
  // 64-bit mask. last_after is what the final request asked from.
  struct Walk {
    std::vector<pb::TablePage> pages;
    std::map<std::int64_t, std::int64_t> row_versions;  // id -> version
    std::map<std::int64_t, std::int64_t> words;         // word -> mask
    std::int64_t last_after = 0;                        // what the last request asked from
  };
  // Follows next_version until a page has nothing more, checking that no
  // entry is served twice and every page starts after the previous one.
  Walk walk(const std::string& table, std::int64_t from, std::uint32_t limit) {
    Walk out;
    std::int64_t after = from;
    for (int guard = 0; guard < 100; ++guard) {
      out.last_after = after;
      auto page = pull(table, after, limit);
      EXPECT_TRUE(page) << page.error().error_message();
      if (!page) break;
      EXPECT_TRUE(protocol::table_page_intact(*page));
      const int id_at = static_cast<int>(std::ranges::find(page->columns(), "id") - page->columns().begin());
      for (const auto& row : page->rows()) {
        // Every row's version lies after the requested version and at or before the page's
        // next_version.
        EXPECT_GT(row.version(), after);
        EXPECT_LE(row.version(), page->next_version());
        EXPECT_TRUE(out.row_versions.emplace(row.values(id_at).integer(), row.version()).second) << "served twice";
      }
      for (const auto& word : page->words()) {
        EXPECT_GT(word.version(), after);
        EXPECT_LE(word.version(), page->next_version());
        EXPECT_TRUE(out.words.emplace(word.word(), word.mask()).second) << "word served twice";
      }
      // The next request asks from where this page ended.
      after = page->next_version();
      out.pages.push_back(std::move(*page));
      if (!out.pages.back().more()) break;
    }
    return out;
  }
};

TEST_F(PullTableTest, CopiesALargeTableAndFollowsItsChangesAndDeletionsExactly) {
  auto db = catalog_db();
  // One transaction for 3000 inserts.
  exec(db, "BEGIN");
  for (int i = 0; i < 3000; ++i) testing::insert_content(db, "digest-" + std::to_string(i));
  exec(db, "COMMIT");

  // A limit of 0 caps a page at 2000 rows, so 3000 rows take two pages.
  const Walk copy = walk("content", 0, 0);
  ASSERT_EQ(copy.pages.size(), 2u);
  EXPECT_EQ(copy.pages[0].rows_size(), 2000);
  EXPECT_TRUE(copy.pages[0].more());
  EXPECT_EQ(copy.row_versions.size(), 3000u);
  EXPECT_TRUE(copy.words.empty());  // a walk from the start carries no deletions
  const pb::TablePage& last = copy.pages.back();
  EXPECT_FALSE(last.more());
  // On the final page next_version equals version, the table's current version.
  EXPECT_EQ(last.next_version(), last.version());
  EXPECT_EQ(last.row_count(), 3000u);
  {
    // The walk's first request, from 0, notes nothing; the next one notes
    // where it asked from.
    auto agent = agent_db();
    EXPECT_EQ(query_int(agent, "SELECT cursor FROM console_sync_cursors"), copy.last_after);
  }
  // The version the copy reached; changes are then asked from here.
  const std::int64_t held = last.next_version();

  // Changes after the copy: every seventh row deleted, every eleventh
  // updated, a few new ones.
  exec(db, "BEGIN");
  // Deletes ids 7, 14, … 2996, which is 428 rows.
  exec(db, "DELETE FROM content WHERE id % 7 = 0");
  exec(db, "UPDATE content SET size_bytes = 11 WHERE id % 11 = 0 AND id % 7 != 0");
  for (int i = 0; i < 25; ++i) testing::insert_content(db, "late-" + std::to_string(i));
  exec(db, "COMMIT");

  // With a limit of 300, rows and deletion words share each page's budget, as the check below
  // shows.
  const Walk changes = walk("content", held, 300);
  EXPECT_GT(changes.pages.size(), 1u);
  for (const auto& page : changes.pages) EXPECT_LE(page.rows_size() + page.words_size(), 300);
  std::set<std::int64_t> expected_rows;
  // Updated ids are multiples of 11 that are not multiples of 7. The 25 late rows are expected as
  // ids 3001 to 3025.
  for (std::int64_t id = 1; id <= 3000; ++id) {
    if (id % 11 == 0 && id % 7 != 0) expected_rows.insert(id);
  }
  for (std::int64_t id = 3001; id <= 3025; ++id) expected_rows.insert(id);
  std::set<std::int64_t> served_rows;
  for (const auto& [id, version] : changes.row_versions) served_rows.insert(id);
  EXPECT_EQ(served_rows, expected_rows);
  std::set<std::int64_t> deleted;
  for (const auto& [word, mask] : changes.words) {
    // Bit b of word w marks id w*64+b as deleted: id 7 is word 0 bit 7, and id 70 is word 1 bit 6.
    for (int bit = 0; bit < 64; ++bit) {
      if ((static_cast<std::uint64_t>(mask) >> bit) & 1u) deleted.insert(word * 64 + bit);
    }
  }
  std::set<std::int64_t> expected_deleted;
  for (std::int64_t id = 7; id <= 3000; id += 7) expected_deleted.insert(id);
  EXPECT_EQ(deleted, expected_deleted);
  // 3000 - 428 + 25 = 2597 rows remain.
  EXPECT_EQ(changes.pages.back().row_count(), 3000u - expected_deleted.size() + 25);

  // The console's read position is what it asked from.
  auto agent = agent_db();
  EXPECT_EQ(query_int(agent,
                      "SELECT cursor FROM console_sync_cursors WHERE console_id = 'desk' AND table_name = "
                      "'content'"),
            changes.last_after);
  // read_at is the store's clock in seconds at the time of the pull.
  EXPECT_EQ(query_int(agent, "SELECT read_at FROM console_sync_cursors"), store().now_secs());
}

// A page of sources holds only the agent's own row. It leaves out owner, origin and displacement
// columns, and keys each value's member on its storage class.
TEST_F(PullTableTest, APageLeavesRowsOfOtherOwnersAndLocalColumnsOut) {
  auto db = catalog_db();
  const std::int64_t own = testing::insert_source(db, "/photos/own");
  exec(db, "UPDATE sources SET label = '' WHERE id = ?1", own);
  exec(db, "INSERT INTO owners (agent_uuid) VALUES ('peer')");
  testing::insert_source(db, "/peer/theirs", 1);
  auto page = pull("sources", 0);
  ASSERT_TRUE(page) << page.error().error_message();
  ASSERT_EQ(page->rows_size(), 1);
  for (const std::string& hidden : {"owner_id", "origin_id", "displaced_by", "displaced_path"}) {
    EXPECT_EQ(std::ranges::find(page->columns(), hidden), page->columns().end()) << hidden;
  }
  const auto at = [&](std::string_view name) {
    const auto found = std::ranges::find(page->columns(), name);
    EXPECT_NE(found, page->columns().end()) << name;
    return static_cast<int>(found - page->columns().begin());
  };
  const auto& values = page->rows(0).values();
  EXPECT_EQ(values.at(at("path")).text(), "/photos/own");
  // A row's version is its sync_version column.
  EXPECT_EQ(values.at(at("sync_version")).integer(), page->rows(0).version());
  // Storage class, not declared type, picks the member: an empty text is
  // still a text, a NULL is null.
  EXPECT_EQ(values.at(at("label")).kind_case(), pb::SqlValue::kText);
  EXPECT_EQ(values.at(at("folder_uuid")).kind_case(), pb::SqlValue::kNull);
}

// Matching is exact and case-sensitive. Changed case, padding, lookalike names, an empty name and
// sync_versions itself are each INVALID_ARGUMENT, with the given name in the message.
TEST_F(PullTableTest, OnlyTheNineSynchronizedTablesMayBeNamed) {
  for (const std::string name : {"Files", " files", "files ", "vault_item", "", "sync_versions"}) {
    SCOPED_TRACE(name);
    auto page = pull(name, 0);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(page.error().error_message(), name + " is not a synchronized table");
  }
}

// With 2100 rows, a limit of 0 or above 2000 gives 2000 rows, while smaller limits are used as
// given. A negative version reads from the start, and with more rows left next_version is the last
// row's version.
TEST_F(PullTableTest, LimitsAndANegativeVersionAreBounded) {
  auto db = catalog_db();
  exec(db, "BEGIN");
  for (int i = 0; i < 2100; ++i) testing::insert_content(db, "d" + std::to_string(i));
  exec(db, "COMMIT");
  struct Case {
    std::uint32_t limit;
    int rows;
  };
  for (const Case& c :
       {Case{0, 2000}, Case{2000, 2000}, Case{2001, 2000}, Case{4294967295u, 2000}, Case{1999, 1999}, Case{1, 1}}) {
    SCOPED_TRACE(c.limit);
    auto page = pull("content", -5, c.limit);
    ASSERT_TRUE(page) << page.error().error_message();
    EXPECT_EQ(page->rows_size(), c.rows);
    EXPECT_TRUE(page->more());
    EXPECT_EQ(page->next_version(), page->rows(c.rows - 1).version());
  }
  // Asking beyond the table's version: an empty, complete page.
  auto beyond = pull("content", std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->rows_size(), 0);
  EXPECT_FALSE(beyond->more());
  EXPECT_EQ(beyond->next_version(), beyond->version());
}

// While the agent writer lock is held, the page is still served but no cursor is written.
// Afterwards a pull writes cursor 1, and a pull of a second table adds a second row, one per
// table.
TEST_F(PullTableTest, ABusyAgentWriterSkipsTheCursorButServesThePage) {
  auto db = catalog_db();
  testing::insert_content(db, "one");
  {
    auto held = lock_agent_writer(store());
    ASSERT_TRUE(held) << held.error().full_text();
    auto page = pull("content", 1);
    ASSERT_TRUE(page) << page.error().error_message();
    EXPECT_EQ(page->rows_size(), 1);
  }
  auto agent = agent_db();
  EXPECT_EQ(query_int(agent, "SELECT COUNT(*) FROM console_sync_cursors"), 0);
  ASSERT_TRUE(pull("content", 1));
  EXPECT_EQ(query_int(agent, "SELECT cursor FROM console_sync_cursors WHERE console_id = 'desk'"), 1);
  ASSERT_TRUE(pull("files", 2));
  EXPECT_EQ(query_int(agent, "SELECT COUNT(*) FROM console_sync_cursors"), 2);
}

// A call with no client certificate is refused before any table is read.
TEST_F(PullTableTest, TheGateAnswersAnUnpairedCaller) {
  auto request = from_desk<pb::TableRequest>();
  request.set_table("content");
  auto page = pull_table(service(), GateCall{}, request);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

}  // namespace
}  // namespace morvane::agent
