// Row readers: strict column kinds, whole-query failure, the conversions
// that are not one to one, and the owner-id rewrite.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "morvane/agent/rows/row_readers.h"
#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

using testing::AgentStateTest;
using testing::exec;
using testing::insert_content;
using testing::insert_row;
using testing::query_int;

// Handles on the agent and catalog databases can only be built after open_state() in SetUp, so
// they are held in optionals.
class RowReaders : public AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
    agent_.emplace(agent_db());
    catalog_.emplace(catalog_db());
  }
  catalog::Database& agent() { return *agent_; }
  catalog::Database& catalog() { return *catalog_; }

 private:
  std::optional<catalog::Database> agent_;
  std::optional<catalog::Database> catalog_;
};

TEST_F(RowReaders, ColumnKindsAreStrict) {
  // The columns, in order, are: text, integer, NULL, a one-byte blob, a real, and text cast from a
  // non-UTF-8 byte.
  auto stmt = agent().prepare("SELECT 'text', 7, NULL, x'00', 1.5, CAST(x'ff' AS TEXT)");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(read_text(*stmt, 0).value(), "text");
  EXPECT_EQ(read_integer(*stmt, 1).value(), 7);
  EXPECT_EQ(read_optional_integer(*stmt, 2).value(), std::nullopt);
  EXPECT_EQ(read_optional_text(*stmt, 2).value(), std::nullopt);
  EXPECT_EQ(read_optional_blob(*stmt, 3).value(), (catalog::Blob{0}));
  EXPECT_EQ(std::get<double>(read_value(*stmt, 4).value()), 1.5);
  // read_value reports NULL as monostate rather than failing, unlike read_text.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(read_value(*stmt, 2).value()));

  // Each refusal names the column index, the column's SQL text in parentheses and what it actually
  // held. A read past the end reports the row's column count instead.
  const std::pair<AgentResult<std::string>, std::string> refusals[] = {
      {read_text(*stmt, 2), "column 2 (NULL) holds NULL, not text"},
      {read_text(*stmt, 1), "column 1 (7) holds an integer, not text"},
      {read_text(*stmt, 5), "column 5 (CAST(x'ff' AS TEXT)) holds text that is not valid UTF-8"},
      {read_text(*stmt, 6), "column 6 is past the last column of the row (6 columns)"},
  };
  for (const auto& [read, message] : refusals) {
    ASSERT_FALSE(read) << message;
    EXPECT_TRUE(read.error().is_database());
    // message() adds a "database error: " prefix to the reason.
    EXPECT_EQ(read.error().message(), "database error: " + message);
  }
  EXPECT_FALSE(read_integer(*stmt, 4)) << "a real is not an integer";
  EXPECT_FALSE(read_optional_blob(*stmt, 0)) << "text is not a blob";
  // read_value also rejects text that is not valid UTF-8, not just read_text.
  EXPECT_FALSE(read_value(*stmt, 5)) << "values are UTF-8 too";
}

TEST_F(RowReaders, PeersReadOptionalColumnsAsAbsentAndFailWhole) {
  EXPECT_TRUE(list_peers(agent()).value().empty()) << "no rows is an empty list, not an error";
  // Row a1 has NULL in its last two columns. Both must read back as nullopt, not as zero or an
  // empty string.
  exec(agent(),
       "INSERT INTO peers VALUES ('a1', 'alpha', 'h:1', 'ff', '', 'cert', 'enc:v1:xx', 50, 10, NULL, NULL), "
       "('a2', 'beta', 'h:2', 'ee', '', 'cert', 'key', 60, 11, 99, 'refused')");
  auto peers = list_peers(agent());
  ASSERT_TRUE(peers) << peers.error().full_text();
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0].name, "alpha");
  EXPECT_EQ((*peers)[0].last_seen_at, std::nullopt);
  EXPECT_EQ((*peers)[0].last_error, std::nullopt);
  // The key column is returned as stored, with no transformation.
  EXPECT_EQ((*peers)[0].key_pem, "enc:v1:xx");
  EXPECT_EQ((*peers)[1].last_seen_at, 99);
  EXPECT_EQ((*peers)[1].last_error, "refused");
  EXPECT_EQ((*peers)[1].client_cert_expires_at, 60);

  // Changing only one row's name to a blob is enough to make the whole call fail.
  exec(agent(), "UPDATE peers SET name = x'41' WHERE agent_id = 'a2'");  // a blob where text belongs
  auto broken = list_peers(agent());
  ASSERT_FALSE(broken) << "one unreadable row fails the whole list";
  // The error message points at the column by index and name.
  EXPECT_NE(broken.error().message().find("column 1 (name)"), std::string::npos);
}

TEST_F(RowReaders, ConsolesShowTheirLatestPullOrNone) {
  // Consoles are listed by paired_at in ascending order, so c2 (paired at 3) comes before c1
  // (paired at 5).
  exec(agent(), "INSERT INTO consoles (console_id, name, certificate_sha, paired_at) VALUES "
                "('c1', 'one', x'01', 5), ('c2', 'two', x'02', 3)");
  // last_sync_at is the newest cursor time: c1 has 40 and 70, giving 70. c2 has no cursor, so it
  // gets nullopt.
  exec(agent(), "INSERT INTO console_sync_cursors VALUES ('c1', 'files', 1, 40), ('c1', 'content', 1, 70)");
  auto consoles = list_consoles(agent());
  ASSERT_TRUE(consoles);
  ASSERT_EQ(consoles->size(), 2u);
  EXPECT_EQ((*consoles)[0].console_id, "c2");  // by pairing time
  EXPECT_EQ((*consoles)[0].last_sync_at, std::nullopt);
  EXPECT_EQ((*consoles)[1].last_sync_at, 70);
}

TEST_F(RowReaders, FindingsAreThisAgentsOwnWithUnknownStatesAsUnreadable) {
  // Owner 0 marks this agent's own rows. For any other owner, origin_id reuses found_at so the
  // copy has an origin.
  auto finding = [&](std::int64_t owner, const char* run, const char* state, std::int64_t found_at) {
    exec(catalog(),
         "INSERT INTO integrity_findings (owner_id, origin_id, run_id, folder_id, file_id, file_uuid, rel_path, state, "
         "message, expected_digest, found_at) VALUES (?1, CASE WHEN ?1 = 0 THEN NULL ELSE ?4 END, ?2, 'f', 1, 'u', "
         "'a.jpg', ?3, 'm', x'aa', ?4)",
         owner, run, state, found_at);
  };
  finding(0, "run-1", "missing", 10);
  finding(0, "run-1", "Modified", 20);
  finding(0, "run-1", "strange", 30);
  finding(3, "run-1", "corrupted", 40);  // a peer's finding copied here
  finding(0, "", "modified", 50);
  finding(0, "", "missing", 5);
  finding(3, "", "missing", 60);

  // The third argument is a lower bound on found_at for findings outside the run. Passing the
  // maximum leaves none of them.
  constexpr auto kNever = std::numeric_limits<std::int64_t>::max();  // no findings outside the run
  auto run = list_integrity_findings(catalog(), "run-1", kNever, 10);
  ASSERT_TRUE(run) << run.error().full_text();
  // The three run-1 rows of owner 0 are found at 10, 20 and 30. Owner 3's corrupted finding is
  // left out.
  ASSERT_EQ(run->size(), 3u) << "copies of a peer's findings are not this agent's";
  // Results are newest first: 30 ("strange"), then 20 ("Modified"), then 10 ("missing").
  EXPECT_EQ((*run)[0].found_at, 30);
  EXPECT_EQ((*run)[0].state, base::IntegrityState::Unreadable);
  EXPECT_EQ((*run)[1].state, base::IntegrityState::Unreadable) << "the words match case-sensitively";
  EXPECT_EQ((*run)[2].state, base::IntegrityState::Missing);
  EXPECT_EQ((*run)[2].expected_digest, (catalog::Blob{0xaa}));
  EXPECT_EQ((*run)[2].observed_digest, std::nullopt);

  // With the bound at 10, the outside-run finding at 50 is kept and the one at 5 is dropped. The
  // last argument caps the row count.
  auto outside = list_integrity_findings(catalog(), "", 10, 10);
  ASSERT_TRUE(outside);
  ASSERT_EQ(outside->size(), 1u);
  EXPECT_EQ(outside->front().state, base::IntegrityState::Modified);
  EXPECT_EQ(list_integrity_findings(catalog(), "run-1", kNever, 1)->size(), 1u);
  // Lowering the bound to 0 adds both outside-run findings (50 and 5) to the three run rows,
  // giving 5.
  EXPECT_EQ(list_integrity_findings(catalog(), "run-1", 0, 10)->size(), 5u) << "with those outside any run since 0";
}

TEST_F(RowReaders, TableRowsCarryTheirVersionTwice) {
  const auto own = insert_content(catalog(), "a");
  // This row belongs to owner 3 and must never show up in a page.
  insert_row(catalog(), "INSERT INTO content (owner_id, origin_id, exact_digest, size_bytes, created_at, sync_version) "
                        "VALUES (3, 1, x'62', 1, 1, 5)");
  const std::int64_t version = query_int(catalog(), "SELECT sync_version FROM content WHERE id = ?1", own);
  // The window runs from the second argument to the third, capped at 100 rows. Here it covers the
  // own row's version.
  auto page = read_table_rows(catalog(), protocol::SyncTable::Content, 0, version, 100);
  ASSERT_TRUE(page) << page.error().full_text();
  EXPECT_EQ(page->columns,
            (std::vector<std::string>{"id", "exact_algo", "exact_digest", "size_bytes", "created_at", "sync_version"}));
  ASSERT_EQ(page->rows.size(), 1u) << "own rows only";
  const auto& row = page->rows[0];
  EXPECT_EQ(std::get<std::int64_t>(row.values[0]), own);
  // exact_algo is not set by insert_content and reads back as "blake3".
  EXPECT_EQ(std::get<std::string>(row.values[1]), "blake3");
  EXPECT_EQ(std::get<catalog::Blob>(row.values[2]), (catalog::Blob{'a'}));
  EXPECT_EQ(std::get<std::int64_t>(row.values[5]), version);
  // The version appears both as the sync_version column and as row.version, and the two must
  // agree.
  EXPECT_EQ(row.version, version);
  // A window starting at `version` does not include that row again, so the window's start is
  // exclusive.
  EXPECT_TRUE(read_table_rows(catalog(), protocol::SyncTable::Content, version, version + 10, 100)->rows.empty());

  auto files = read_table_rows(catalog(), protocol::SyncTable::Files, 0, version, 1);
  ASSERT_TRUE(files);
  // Ownership and displacement columns are never sent, even in a one-row page.
  for (const char* hidden : {"owner_id", "origin_id", "displaced_path", "displaced_by"}) {
    EXPECT_EQ(std::count(files->columns.begin(), files->columns.end(), hidden), 0) << hidden;
  }
}

TEST_F(RowReaders, DeletionWordsAndTableVersionsComeFromTheTriggers) {
  const auto a = insert_content(catalog(), "a");
  insert_content(catalog(), "b");
  exec(catalog(), "DELETE FROM content WHERE id = ?1", a);
  auto versions = list_sync_versions(catalog());
  ASSERT_TRUE(versions);
  // One row per synced table, nine in all.
  ASSERT_EQ(versions->size(), 9u);
  const auto content = std::find_if(versions->begin(), versions->end(),
                                    [](const SyncVersionRow& r) { return r.table_name == "content"; });
  ASSERT_NE(content, versions->end());
  // Two content rows were inserted and one deleted, so the count is 1.
  EXPECT_EQ(content->row_count, 1);
  auto words = list_delete_words(catalog(), protocol::SyncTable::Content, 0, content->version, 10);
  ASSERT_TRUE(words);
  // The deletion is recorded as word 0 with only bit `a` set. For example, a = 1 gives the value
  // 2.
  EXPECT_EQ(*words, (std::vector<DeleteWordRow>{{content->version, 0, std::int64_t{1} << a}}));
  EXPECT_TRUE(list_delete_words(catalog(), protocol::SyncTable::Files, 0, content->version, 10)->empty());
}

TEST_F(RowReaders, SmallListsReadTheirColumns) {
  exec(agent(), "INSERT INTO peer_folders VALUES ('o2', 'f1', 1), ('o1', 'f9', 1)");
  // Subscriptions are sorted by owner, so o1 comes before o2 even though o2 was inserted first.
  EXPECT_EQ(list_peer_subscriptions(agent()).value(),
            (std::vector<PeerSubscription>{{"o1", "f9"}, {"o2", "f1"}}));

  exec(agent(), "INSERT INTO folders (folder_id, catalog_source_id) VALUES ('f1', 4)");
  EXPECT_EQ(list_published_folder_ids(agent()).value(), (std::vector<PublishedFolderId>{{"f1", 4}}));

  exec(agent(), "INSERT INTO command_receipts VALUES ('r1', 'f2', 1, 'pending', 'queued'), "
                "('r2', 'f1', 1, 'pending', 'queued'), ('r3', 'f1', 1, 'pending', 'queued'), "
                "('r4', 'f3', 1, 'complete', 'completed')");
  // Only pending receipts count, each folder is listed once and folders are sorted. f1 appears
  // once despite two receipts, and f3 is complete so it is left out.
  EXPECT_EQ(list_folders_with_pending_receipts(agent()).value(), (std::vector<std::string>{"f1", "f2"}));

  exec(agent(), "INSERT INTO agent_operation (id, kind, folder_id, trigger, state, created_at, updated_at) VALUES "
                "('o1', 'scan', 'f1', 'user', 'interrupted', 3, 3), ('o2', 'scan', 'f2', 'user', 'done', 2, 2), "
                "('o3', 'mesh_pull', NULL, 'timer', 'paused', 1, 1)");
  // Interrupted and paused operations are resumable but done ones are not. The order is oldest
  // first: o3 (created at 1), then o1 (created at 3).
  EXPECT_EQ(list_resumable_operation_ids(agent()).value(), (std::vector<std::string>{"o3", "o1"}));
  // Recent operations are newest first. Passing a folder keeps only that folder's operations.
  EXPECT_EQ(list_recent_operation_ids(agent(), std::nullopt).value(), (std::vector<std::string>{"o1", "o2", "o3"}));
  EXPECT_EQ(list_recent_operation_ids(agent(), "f2").value(), (std::vector<std::string>{"o2"}));

  const auto source = testing::insert_source(catalog(), "/p");
  exec(catalog(), "INSERT INTO fs_dirty_scope VALUES (?1, '', 1, 'r', 1), (?1, 'a/b', 0, 'r', 1)", source);
  // The empty root scope is not listed, and the flag column reads back as a bool.
  EXPECT_EQ(list_dirty_subscopes(catalog(), source).value(), (std::vector<DirtyScope>{{"a/b", false}}));

  exec(catalog(), "INSERT INTO folder_summaries (folder_uuid) VALUES ('f1')");
  EXPECT_EQ(list_changed_summary_ids(catalog(), 0, "f1", 0).value().size(), 1u);
  // The fourth argument is a lower bound on the change. At the maximum, nothing qualifies.
  EXPECT_TRUE(list_changed_summary_ids(catalog(), 0, "f1", std::numeric_limits<std::int64_t>::max())->empty());
}

TEST_F(RowReaders, RewriteRepointsOneOwnersReferencesOnly) {
  // Each statement returned rewrites one column that references the named table. Matching on the
  // table name is exact and case-sensitive.
  EXPECT_TRUE(prepare_id_rewrites(catalog(), "thumbnails").value().empty());
  EXPECT_TRUE(prepare_id_rewrites(catalog(), "Content").value().empty()) << "table names match exactly";
  EXPECT_EQ(prepare_id_rewrites(catalog(), "media_metadata").value().size(), 1u);

  // Content 7 superseded by content 9 for owner 3.
  exec(catalog(), "INSERT INTO owners (id, agent_uuid) VALUES (3, 'three'), (4, 'four')");
  auto content = [&](std::int64_t id, std::int64_t owner) {
    // origin_id and the digest are derived from the id, so every content row is distinct.
    exec(catalog(), "INSERT INTO content (id, owner_id, origin_id, exact_digest, size_bytes, created_at) "
                    "VALUES (?1, ?2, ?1, CAST(?1 AS BLOB), 1, 1)", id, owner);
  };
  content(7, 3);
  content(9, 3);
  content(8, 4);
  const auto source = insert_row(catalog(), "INSERT INTO sources (owner_id, path, label, added_at) VALUES (3, '/s', 's', 1)");
  const auto other_source =
      insert_row(catalog(), "INSERT INTO sources (owner_id, path, label, added_at) VALUES (4, '/s', 's', 1)");
  for (int i = 0; i < 2; ++i) {
    testing::FileRow f("f" + std::to_string(i));
    f.owner_id = 3;
    f.content_id = 7;
    testing::insert_file(catalog(), source, f);
  }
  testing::FileRow theirs("g");
  theirs.owner_id = 4;
  theirs.content_id = 7;
  testing::insert_file(catalog(), other_source, theirs);
  exec(catalog(), "INSERT INTO media_metadata (owner_id, content_id) VALUES (3, 7), (3, 9)");

  auto rewrites = prepare_id_rewrites(catalog(), "content");
  ASSERT_TRUE(rewrites);
  ASSERT_EQ(rewrites->size(), 3u);
  for (auto& stmt : *rewrites) {
    // The binding order is: 1 is the new id, 2 is the owner, 3 is the old id. Here owner 3's
    // references to content 7 are moved to 9.
    stmt.bind(1, 9).bind(2, 3).bind(3, 7);
    ASSERT_TRUE(stmt.run());
  }
  EXPECT_EQ(query_int(catalog(), "SELECT COUNT(*) FROM files WHERE owner_id = 3 AND content_id = 9"), 2);
  // Owner 4's file still points at 7, because only the bound owner is rewritten.
  EXPECT_EQ(query_int(catalog(), "SELECT COUNT(*) FROM files WHERE owner_id = 4 AND content_id = 7"), 1);
  EXPECT_EQ(query_int(catalog(), "SELECT COUNT(*) FROM media_metadata WHERE content_id = 7"), 1)
      << "content 9 already has its metadata row: the old one stays";
  // An embedded double quote is doubled and the whole identifier is wrapped in quotes.
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
}

}  // namespace
}  // namespace morvane::agent
