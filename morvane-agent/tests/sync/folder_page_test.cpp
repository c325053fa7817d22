// Folder pages served from a real catalogue: an own folder walked page by
// page, a copy of another agent's folder served under the owner's ids, and
// what is not held refused by name.
#include "morvane/agent/sync/folder_page.h"

#include <gtest/gtest.h>

#include <set>

#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/sync/table_rows.h"
#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;
using testing::exec;
using testing::insert_row;
using testing::query_int;

// Returns the first table of the page with that name, or nullptr when the page has none; several
// tests dereference the result directly, so they count on the table being served.
const pb::TableRows* find_table(const FolderPageContent& page, std::string_view name) {
  for (const auto& table : page.tables) {
    if (table.table() == name) return &table;
  }
  return nullptr;
}

// The value of `column` in every row of a table, as integers.
std::vector<std::int64_t> column_ints(const pb::TableRows& table, std::string_view column) {
  // The loop does not stop at a match, so the last column of that name wins. -1 means no such
  // column, which fails the test and makes every row read as 0 instead of indexing past the row's
  // values.
  int at = -1;
  for (int i = 0; i < table.columns_size(); ++i) {
    if (table.columns(i) == column) at = i;
  }
  EXPECT_GE(at, 0) << column;
  std::vector<std::int64_t> out;
  for (const auto& row : table.rows()) out.push_back(at < 0 ? 0 : row.values(at).integer());
  return out;
}

// Names in the order the page carries its tables.
std::vector<std::string> table_names(const FolderPageContent& page) {
  std::vector<std::string> out;
  for (const auto& table : page.tables) out.push_back(table.table());
  return out;
}

// Each test starts from freshly opened state with an initialised agent identity, whose id is the
// owner id that requests for this agent's own folders must carry.
class FolderPageTest : public testing::AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
    auto config = init_agent_identity(store(), "agent", "127.0.0.1:1");
    ASSERT_TRUE(config) << config.error().full_text();
    agent_id_ = config->id;
  }

  // An own published folder of `files` photos, each with its own content,
  // a fingerprint of it and a thumbnail.
  std::int64_t own_folder(const std::string& folder_id, int files) {
    // The source gets path /photos/<folder_id> and folder_id as its folder_uuid. Each file's
    // content is keyed by folder_id plus the file's index, so no two files of these folders share
    // content. Returns the source id.
    auto db = catalog_db();
    const std::int64_t source = testing::insert_source(db, "/photos/" + folder_id);
    exec(db, "UPDATE sources SET folder_uuid = ?1 WHERE id = ?2", folder_id, source);
    for (int i = 0; i < files; ++i) {
      const std::int64_t content = testing::insert_content(db, folder_id + std::to_string(i));
      exec(db, "INSERT INTO content_fingerprint (content_id, algo, version, computed_at) VALUES (?1, 'phash', 1, 1)",
           content);
      testing::FileRow row("f" + std::to_string(i) + ".jpg");
      row.content_id = content;
      const std::int64_t file = testing::insert_file(db, source, row);
      testing::insert_thumbnail(db, file, 100, 5000);
    }
    return source;
  }

  // Requests pages until one says there is no more, and returns them in order. The cap of 1001
  // pages stops a server that never ends the round; an error is recorded and ends the walk with
  // the pages got so far.
  std::vector<FolderPageContent> walk(const FolderPageRequestArgs& first) {
    std::vector<FolderPageContent> pages;
    FolderPageRequestArgs request = first;
    while (true) {
      auto page = serve_folder_page(store(), request);
      EXPECT_TRUE(page) << page.error().full_text();
      if (!page || pages.size() > 1000) break;
      pages.push_back(std::move(*page));
      if (!pages.back().more) break;
      // Only after the first page is after_file still 0, so the first page's watermark is taken
      // once as the round watermark, and every later request of the walk carries it unchanged.
      if (request.after_file == 0) request.round_watermark = pages.front().watermark;
      // The next request resumes after the last file the previous page served.
      request.after_file = pages.back().next_file;
    }
    return pages;
  }

  std::string agent_id_;
};

// Five files at a limit of two come as pages of 2, 2 and 1. Each page repeats the folder's sources
// row and carries the rows its files depend on; totals ride on the first page and remaining counts
// on the last.
TEST_F(FolderPageTest, WalksAnOwnFolderPageByPageWithCountsOnItsFirstAndLastPage) {
  const std::int64_t source = own_folder("folder-a", 5);
  own_folder("folder-b", 2);  // another folder's files never appear
  const auto pages = walk({.owner_id = agent_id_, .folder_id = "folder-a", .limit = 2});
  // 5 files at 2 per page is 2 + 2 + 1, so 3 pages.
  ASSERT_EQ(pages.size(), 3u);

  std::vector<std::int64_t> files;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& page = pages[i];
    SCOPED_TRACE(i);
    ASSERT_NE(find_table(page, "sources"), nullptr);
    EXPECT_EQ(column_ints(*find_table(page, "sources"), "id"), std::vector<std::int64_t>{source});
    const auto* page_files = find_table(page, "files");
    ASSERT_NE(page_files, nullptr);
    const auto ids = column_ints(*page_files, "id");
    EXPECT_LE(ids.size(), 2u);
    // next_file is the id of the page's last file, the value the next request passes as
    // after_file.
    EXPECT_EQ(page.next_file, ids.back());
    files.insert(files.end(), ids.begin(), ids.end());
    // Every file travels with its content, fingerprint and thumbnail.
    EXPECT_EQ(find_table(page, "content")->rows_size(), page_files->rows_size());
    EXPECT_EQ(find_table(page, "content_fingerprint")->rows_size(), page_files->rows_size());
    EXPECT_EQ(find_table(page, "thumbnails")->rows_size(), page_files->rows_size());
    // Only the last page says there is no more.
    EXPECT_EQ(page.more, i + 1 < pages.size());
    for (const auto& table : page.tables) {
      for (const auto& column : table.columns()) {
        // The four ownership columns are never served from an own folder, in any table.
        EXPECT_TRUE(column != "owner_id" && column != "origin_id" && column != "displaced_path" &&
                    column != "displaced_by")
            << table.table() << "." << column;
      }
    }
  }
  auto db = catalog_db();
  EXPECT_EQ(files.size(), 5u);
  // All five files are served, none of them twice across pages.
  EXPECT_EQ(std::set<std::int64_t>(files.begin(), files.end()).size(), 5u);
  // The first page's watermark is the highest version recorded in sync_versions.
  EXPECT_EQ(pages.front().watermark, query_int(db, "SELECT MAX(version) FROM sync_versions"));
  // The whole-folder counts come on the first page, 5 files and 5 thumbnails with nothing
  // remaining yet; a middle page carries 0.
  EXPECT_EQ(pages.front().file_count, 5);
  EXPECT_EQ(pages.front().thumbnail_count, 5);
  EXPECT_EQ(pages.front().remaining_files, 0);
  EXPECT_EQ(pages[1].file_count, 0);
  // The last page carries the remaining counts, both 5 here.
  EXPECT_EQ(pages.back().remaining_files, 5);
  EXPECT_EQ(pages.back().remaining_thumbnails, 5);
}

// With 101 files every page stops short of the folder, so more stays true in each case. Limits of
// 0 or above 100, up to the largest 32-bit value, all give 100 files; limits of 99 and 1 are
// honoured as given.
TEST_F(FolderPageTest, PageSizeIsAtMostOneHundredFilesWhateverTheLimit) {
  own_folder("big", 101);
  struct Case {
    std::uint32_t limit;
    std::size_t files;
    bool more;
  };
  for (const Case& c : {Case{0, 100, true}, Case{100, 100, true}, Case{101, 100, true}, Case{4294967295u, 100, true},
                        Case{99, 99, true}, Case{1, 1, true}}) {
    SCOPED_TRACE(c.limit);
    auto page = serve_folder_page(store(), {.owner_id = agent_id_, .folder_id = "big", .limit = c.limit});
    ASSERT_TRUE(page) << page.error().full_text();
    EXPECT_EQ(static_cast<std::size_t>(find_table(*page, "files")->rows_size()), c.files);
    EXPECT_EQ(page->more, c.more);
  }
}

// A request after a held watermark gets only the files whose rows changed since then, each with
// its dependent rows, plus the deletions made since, as bit words per table.
TEST_F(FolderPageTest, AfterAVersionServesOnlyWhatChangedAndTheOwnersDeletions) {
  own_folder("folder-a", 3);
  auto first = serve_folder_page(store(), {.owner_id = agent_id_, .folder_id = "folder-a"});
  ASSERT_TRUE(first) << first.error().full_text();
  // The watermark of the full read, used as after_version for the change read.
  const std::int64_t held = first->watermark;
  const auto files = column_ints(*find_table(*first, "files"), "id");
  ASSERT_EQ(files.size(), 3u);
  {
    auto db = catalog_db();
    // A new fingerprint of the second file's content, and the third file gone.
    exec(db,
         "INSERT INTO content_fingerprint (content_id, algo, version, computed_at) "
         "SELECT content_id, 'dhash', 1, 2 FROM files WHERE id = ?1",
         files[1]);
    exec(db, "DELETE FROM thumbnails WHERE file_id = ?1", files[2]);
    exec(db, "DELETE FROM files WHERE id = ?1", files[2]);
  }
  auto changed = serve_folder_page(store(), {.owner_id = agent_id_, .folder_id = "folder-a", .after_version = held});
  ASSERT_TRUE(changed) << changed.error().full_text();
  // Only the second file is served again: a fingerprint of its content was added, the first file
  // changed nothing and the third is gone.
  EXPECT_EQ(column_ints(*find_table(*changed, "files"), "id"), std::vector<std::int64_t>{files[1]});
  EXPECT_EQ(find_table(*changed, "content")->rows_size(), 1);
  // Both fingerprints of the content come with the file: the phash row from own_folder and the new
  // dhash row.
  EXPECT_EQ(find_table(*changed, "content_fingerprint")->rows_size(), 2);
  // The untouched thumbnail of the second file still travels with it.
  EXPECT_EQ(find_table(*changed, "thumbnails")->rows_size(), 1);
  EXPECT_FALSE(changed->more);
  std::set<std::string> deleted_tables;
  // Every deletion word must be newer than the held watermark.
  for (const auto& deletes : changed->deletes) {
    deleted_tables.insert(deletes.table());
    for (const auto& word : deletes.words()) EXPECT_GT(word.version(), held);
  }
  // The third file's thumbnail row and file row were both deleted, so exactly those two tables
  // report deletions.
  EXPECT_EQ(deleted_tables, (std::set<std::string>{"files", "thumbnails"}));
  const auto& file_words = *std::ranges::find(changed->deletes, "files", &pb::TableDeletes::table);
  ASSERT_EQ(file_words.words_size(), 1);
  // Deleted ids are packed 64 to a word: the word index is id / 64 and the bit is id % 64, so an
  // id of 130, for instance, lands in word 2 at bit 2.
  EXPECT_EQ(file_words.words(0).word(), files[2] / 64);
  EXPECT_NE(file_words.words(0).mask() & (std::int64_t{1} << (files[2] % 64)), 0);

  // Nothing changed since: only the folder's own row, nothing after it.
  auto quiet = serve_folder_page(
      store(), {.owner_id = agent_id_, .folder_id = "folder-a", .after_version = changed->watermark, .after_file = 0});
  ASSERT_TRUE(quiet) << quiet.error().full_text();
  EXPECT_EQ(table_names(*quiet), std::vector<std::string>{"sources"});
  // No file was served, so there is no file to resume after.
  EXPECT_EQ(quiet->next_file, 0);
  EXPECT_FALSE(quiet->more);
  EXPECT_TRUE(quiet->deletes.empty());
}

// A folder held as a copy of another agent's is served under the owner's ids: each local id is
// replaced by its origin_id, and references to other rows are translated the same way.
TEST_F(FolderPageTest, ACopiedFolderLeavesUnderTheOwnersIds) {
  auto db = catalog_db();
  // The peer is known here only through its owners row; its agent uuid is what requests give as
  // owner_id.
  const std::int64_t owner = insert_row(db, "INSERT INTO owners (agent_uuid) VALUES ('peer-agent')");
  const std::int64_t source = insert_row(db,
                                         "INSERT INTO sources (owner_id, origin_id, path, label, added_at, "
                                         "folder_uuid) VALUES (?1, 70, '/peer', 'p', 1, 'copy')",
                                         owner);
  const std::int64_t content =
      insert_row(db,
                 "INSERT INTO content (owner_id, origin_id, exact_digest, size_bytes, created_at, sync_version) "
                 "VALUES (?1, 900, x'01', 10, 1, 5)",
                 owner);
  // Inserts one copied file of the peer folder; rel_path also fills name, and displaced, when
  // given, is stored as displaced_path.
  const auto copied_file = [&](const char* rel, std::int64_t origin, std::optional<std::int64_t> content_id,
                               std::optional<std::string> displaced) {
    return insert_row(db,
                      "INSERT INTO files (owner_id, origin_id, source_id, rel_path, name, ext, kind, size, mtime_ms, "
                      "scanned_at, content_id, displaced_path, sync_version) "
                      "VALUES (?1, ?2, ?3, ?4, ?4, 'jpg', 'photo', 1, 1, 1, ?5, ?6, 6)",
                      owner, origin, source, std::string(rel), content_id, displaced);
  };
  const std::int64_t hashed = copied_file("a.jpg", 501, content, std::nullopt);
  // A file parked under another path, with its original path b.jpg kept as displaced_path and no
  // content.
  copied_file(".parked-b", 502, std::nullopt, std::string("b.jpg"));
  // Two findings: one on a held file, and one on file 99999, which this agent does not hold.
  exec(db,
       "INSERT INTO integrity_findings (owner_id, origin_id, run_id, folder_id, file_id, file_uuid, rel_path, state, "
       "message, found_at, sync_version) VALUES (?1, 40, '', 'copy', ?2, 'u', 'gone.jpg', 'missing', '', 1, 7), "
       "(?1, 41, '', 'copy', 99999, 'u2', 'x.jpg', 'missing', '', 1, 7)",
       owner, hashed);

  // Before the first complete read, the copy is not offered.
  exec(db, "INSERT INTO mesh_cursors (owner_id, folder_uuid, version) VALUES (?1, 'copy', 0)", owner);
  auto unread = serve_folder_page(store(), {.owner_id = "peer-agent", .folder_id = "copy"});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "this agent has not read folder copy completely yet");

  // With the cursor at 42 the copy is served, and the page's watermark is that cursor version.
  exec(db, "UPDATE mesh_cursors SET version = 42 WHERE owner_id = ?1", owner);
  auto page = serve_folder_page(store(), {.owner_id = "peer-agent", .folder_id = "copy"});
  ASSERT_TRUE(page) << page.error().full_text();
  EXPECT_EQ(page->watermark, 42);
  // Served ids are the origin ids: source 70, files 501 and 502, content 900.
  EXPECT_EQ(column_ints(*find_table(*page, "sources"), "id"), std::vector<std::int64_t>{70});
  const auto& files = *find_table(*page, "files");
  EXPECT_EQ(column_ints(files, "id"), (std::vector<std::int64_t>{501, 502}));
  EXPECT_EQ(column_ints(files, "source_id"), (std::vector<std::int64_t>{70, 70}));
  // Position of a column in the served files table; equals the column count when the column is
  // absent.
  const auto column_at = [&](std::string_view name) {
    return std::ranges::find(files.columns(), name) - files.columns().begin();
  };
  EXPECT_EQ(files.rows(0).values(column_at("content_id")).integer(), 900);
  EXPECT_TRUE(files.rows(1).values(column_at("content_id")).null());
  // The parked file is served under its displaced path, not the .parked-b path it is stored under.
  EXPECT_EQ(files.rows(1).values(column_at("rel_path")).text(), "b.jpg");
  EXPECT_EQ(column_ints(*find_table(*page, "content"), "id"), std::vector<std::int64_t>{900});
  // A finding whose file is no longer held names file 0.
  EXPECT_EQ(column_ints(*find_table(*page, "integrity_findings"), "file_id"), (std::vector<std::int64_t>{501, 0}));
  // next_file stays a local id, for the next request to this agent.
  EXPECT_EQ(page->next_file, query_int(db, "SELECT MAX(id) FROM files WHERE owner_id = ?1", owner));
}

// Each refusal names what is missing: an owner with no owners row, the empty owner id included, or
// a folder the named owner has no source for here. The last case has a known peer asking for a
// folder that belongs to this agent.
TEST_F(FolderPageTest, RefusesWhatThisAgentDoesNotHoldByName) {
  own_folder("folder-a", 1);
  auto db = catalog_db();
  exec(db, "INSERT INTO owners (agent_uuid) VALUES ('peer-agent')");
  struct Case {
    std::string owner;
    std::string folder;
    std::string message;
  };
  for (const Case& c : {Case{"stranger", "folder-a", "this agent holds nothing of agent stranger"},
                        Case{"", "folder-a", "this agent holds nothing of agent "},
                        Case{agent_id_, "nope", "this agent does not hold folder nope"},
                        Case{"peer-agent", "folder-a", "this agent does not hold folder folder-a"}}) {
    SCOPED_TRACE(c.owner + "/" + c.folder);
    auto page = serve_folder_page(store(), {.owner_id = c.owner, .folder_id = c.folder});
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), c.message);
  }
}

// read_table_rows fetches the given ids in chunks of 500 and orders each chunk by id. A descending
// request of 1201 ids therefore comes back as chunks of 500, 500 and 201, ascending within each
// chunk but not across them.
TEST_F(FolderPageTest, TableRowsAreReadInChunksInAscendingIdOrder) {
  auto db = catalog_db();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 1201; ++i) ids.push_back(testing::insert_content(db, "c" + std::to_string(i)));
  // Descending request order makes the chunk boundaries show in the output.
  std::ranges::reverse(ids);
  ids.push_back(999999);  // no such row: skipped
  auto rows = read_table_rows(db, *sync_table_descriptor("content"), 0, ids);
  ASSERT_TRUE(rows) << rows.error().full_text();
  // The absent id adds no row: 1201 rows for 1202 requested ids.
  ASSERT_EQ(rows->rows_size(), 1201);
  const auto read = column_ints(*rows, "id");
  // Each chunk of 500 requested ids comes out in ascending id.
  EXPECT_TRUE(std::is_sorted(read.begin(), read.begin() + 500));
  // The first chunk holds the 500 largest ids, so even its smallest row is above the first row of
  // the second chunk.
  EXPECT_GT(read.front(), read[500]);
  for (const auto& row : rows->rows()) EXPECT_GT(row.version(), 0);

  // An empty id list still yields the table's columns, with no rows.
  auto none = read_table_rows(db, *sync_table_descriptor("files"), 0, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rows_size(), 0);
  EXPECT_GT(none->columns_size(), 0);
  // Table names are matched exactly, with no case folding and no singular form.
  EXPECT_EQ(sync_table_descriptor("Files"), nullptr);
  EXPECT_EQ(sync_table_descriptor("file"), nullptr);
}

}  // namespace
}  // namespace morvane::agent
