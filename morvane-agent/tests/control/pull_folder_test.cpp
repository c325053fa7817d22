// PullFolder as a peer agent calls it: pages of an own folder and of a held
// copy, named as asked, sealed, and stamped with the agent's clock.
#include "morvane/agent/control/pull_folder.h"

#include <gtest/gtest.h>

#include "control/paired_console_fixture.h"
#include "morvane/protocol/answers/page_checksum.h"
#include "morvane/protocol/transport/clock_check.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;
using testing::exec;
using testing::insert_row;

// Pulls folder pages as the paired desk console, as a peer agent would.
class PullFolderTest : public testing::PairedConsoleTest {
 protected:
  protocol::BodyResult<pb::FolderPage> pull(const std::string& owner, const std::string& folder,
                                            std::int64_t after_file = 0, std::int64_t round_watermark = 0) {
    auto request = from_desk<pb::FolderPageRequest>();
    request.set_owner_id(owner);
    request.set_folder_id(folder);
    request.set_after_file(after_file);
    request.set_round_watermark(round_watermark);
    // A limit of 2 splits the three files of each folder across two pages.
    request.set_limit(2);
    return pull_folder(service(), desk_call(), request);
  }

  // Every page of a walk; each must arrive sealed and stamped.
  std::vector<pb::FolderPage> walk(const std::string& owner, const std::string& folder) {
    std::vector<pb::FolderPage> pages;
    std::int64_t after_file = 0;
    std::int64_t round = 0;
    // The guard stops the walk after 50 pages if a page never clears more.
    for (int guard = 0; guard < 50; ++guard) {
      auto reply = pull(owner, folder, after_file, round);
      EXPECT_TRUE(reply) << reply.error().error_message();
      if (!reply) break;
      // Every reply carries the agent's wall clock in milliseconds in the x-morvane-time header.
      EXPECT_EQ(reply->metadata,
                (protocol::AnswerMetadata{{"x-morvane-time", std::to_string(base::unix_ms_of(wall_))}}));
      // The checksum is 32 bytes, and folder_page_intact recomputes it over the page's other
      // fields.
      EXPECT_EQ(reply->message.checksum().size(), 32u);
      EXPECT_TRUE(protocol::folder_page_intact(reply->message));
      pages.push_back(std::move(reply->message));
      if (!pages.back().more()) break;
      // Later requests carry the first page's watermark as the round watermark and resume after
      // that page's next_file.
      if (round == 0) round = pages.front().watermark();
      after_file = pages.back().next_file();
    }
    return pages;
  }

  // Collects the id column of every "files" table in the pages, in page order, finding the column
  // by name rather than position.
  static std::vector<std::int64_t> file_ids(const std::vector<pb::FolderPage>& pages) {
    std::vector<std::int64_t> ids;
    for (const auto& page : pages) {
      for (const auto& table : page.tables()) {
        if (table.table() != "files") continue;
        const int at = static_cast<int>(std::ranges::find(table.columns(), "id") - table.columns().begin());
        for (const auto& row : table.rows()) ids.push_back(row.values(at).integer());
      }
    }
    return ids;
  }

};

// Sets up an own folder with three files and a held copy of Peer-Agent's folder "copy" with three
// files and a mesh cursor at version 55, then walks both.
TEST_F(PullFolderTest, PagesAnOwnFolderAndAHeldCopyUnderTheirOwnersIds) {
  auto db = catalog_db();
  const std::int64_t own = testing::insert_source(db, "/photos/own");
  exec(db, "UPDATE sources SET folder_uuid = 'own-folder' WHERE id = ?1", own);
  std::vector<std::int64_t> own_files;
  for (int i = 0; i < 3; ++i) own_files.push_back(testing::insert_file(db, own, {"o" + std::to_string(i) + ".jpg"}));

  const std::int64_t owner = insert_row(db, "INSERT INTO owners (agent_uuid) VALUES ('Peer-Agent')");
  const std::int64_t copy = insert_row(db,
                                       "INSERT INTO sources (owner_id, origin_id, path, label, added_at, folder_uuid) "
                                       "VALUES (?1, 8, '/p', 'p', 1, 'copy')",
                                       owner);
  for (int i = 0; i < 3; ++i) {
    // origin_id runs 700 to 702; these are the ids the copy's pages show, rather than the local
    // row ids.
    exec(db,
         "INSERT INTO files (owner_id, origin_id, source_id, rel_path, name, ext, kind, size, mtime_ms, scanned_at, "
         "sync_version) VALUES (?1, ?2, ?3, ?4, ?4, 'jpg', 'photo', 1, 1, 1, 3)",
         owner, 700 + i, copy, "c" + std::to_string(i) + ".jpg");
  }
  exec(db, "INSERT INTO mesh_cursors (owner_id, folder_uuid, version) VALUES (?1, 'copy', 55)", owner);

  const auto own_pages = walk(agent_id_, "own-folder");
  // Three files at two per page give two pages.
  ASSERT_EQ(own_pages.size(), 2u);
  EXPECT_EQ(file_ids(own_pages), own_files);
  EXPECT_EQ(own_pages.front().owner_id(), agent_id_);
  EXPECT_EQ(own_pages.front().file_count(), 3u);
  EXPECT_EQ(own_pages.back().remaining_files(), 3u);

  const auto copy_pages = walk("Peer-Agent", "copy");
  ASSERT_EQ(copy_pages.size(), 2u);
  EXPECT_EQ(file_ids(copy_pages), (std::vector<std::int64_t>{700, 701, 702}));
  for (const auto& page : copy_pages) {
    EXPECT_EQ(page.owner_id(), "Peer-Agent");
    EXPECT_EQ(page.folder_id(), "copy");
    // For a held copy, every page's watermark is the mesh cursor's version.
    EXPECT_EQ(page.watermark(), 55);
  }

  // Any other field changed breaks the seal.
  pb::FolderPage changed = copy_pages.front();
  changed.set_more(!changed.more());
  EXPECT_FALSE(protocol::folder_page_intact(changed));
  changed = copy_pages.back();
  changed.set_remaining_files(changed.remaining_files() + 1);
  EXPECT_FALSE(protocol::folder_page_intact(changed));
}

// An owner the agent holds nothing of, or a folder of its own it lacks, is NOT_FOUND with these
// exact messages. A call with no certificate is refused as UNAUTHENTICATED.
TEST_F(PullFolderTest, WhatIsNotHeldIsNotFoundWithoutAPageOrClock) {
  struct Case {
    std::string owner;
    std::string folder;
    std::string message;
  };
  for (const Case& c : {Case{"stranger", "f", "this agent holds nothing of agent stranger"},
                        Case{agent_id_, "f", "this agent does not hold folder f"}}) {
    auto reply = pull(c.owner, c.folder);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(reply.error().error_message(), c.message);
  }
  auto request = from_desk<pb::FolderPageRequest>();
  request.set_owner_id(agent_id_);
  // A default GateCall carries no client certificate.
  auto refused = pull_folder(service(), GateCall{}, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

}  // namespace
}  // namespace morvane::agent
