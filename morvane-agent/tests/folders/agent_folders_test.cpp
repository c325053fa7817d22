// Published folders: listing, lookup, schedules and the folder ids copied
// into the catalogue.
#include <gtest/gtest.h>

#include "morvane/agent/folders/agent_folders.h"
#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

using testing::AgentStateTest;
using testing::exec;
using testing::query_int;
using testing::query_text;

// The fixture only opens the state; each test publishes its own folders with explicit ids.
class AgentFolders : public AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
  }
};

TEST_F(AgentFolders, ListingReadsEachFolderWithItsSourceAndSkipsOrphans) {
  const auto a = publish("/media/a", "f-a");
  const auto b = publish("/media/b", "f-b");
  const auto gone = publish("/media/gone", "f-c");
  {
    auto agent = agent_db();
    // The roots are a JSON list and the interval is negative; the listing reads the list into a
    // vector and shows the interval as 0.
    exec(agent, "UPDATE folders SET suggested_access_roots = '[\"/mnt/a\",\"//nas/a\"]', scan_interval_seconds = -5 "
                "WHERE folder_id = 'f-a'");
    // A JSON object where a list belongs is read as no roots rather than failing the listing.
    exec(agent, "UPDATE folders SET suggested_access_roots = '{\"not\":\"a list\"}' WHERE folder_id = 'f-b'");
    auto catalog = catalog_db();
    exec(catalog, "UPDATE sources SET processed_at = 77 WHERE id = ?1", a.source_id);
    // Removing the third folder's catalogue source makes it an orphan, which the listing drops,
    // leaving two folders.
    exec(catalog, "DELETE FROM sources WHERE id = ?1", gone.source_id);
  }
  auto folders = list_agent_folders(store());
  ASSERT_TRUE(folders) << folders.error().full_text();
  ASSERT_EQ(folders->size(), 2u);
  const AgentFolder& first = (*folders)[0];
  EXPECT_EQ(first.folder_id, "f-a");
  EXPECT_EQ(first.source.path, "/media/a");
  EXPECT_EQ(first.suggested_access_roots, (std::vector<std::string>{"/mnt/a", "//nas/a"}));
  EXPECT_EQ(first.scan_interval_seconds, 0u);
  EXPECT_EQ(first.processed_at, 77);
  EXPECT_GT(first.sync_version, 0u);
  EXPECT_EQ((*folders)[1].folder_id, "f-b");
  EXPECT_TRUE((*folders)[1].suggested_access_roots.empty());
  // f-b's interval was not touched, so it lists with 3600 seconds.
  EXPECT_EQ((*folders)[1].scan_interval_seconds, 3600u);
  EXPECT_EQ((*folders)[1].catalog_source_id, b.source_id);
}

TEST_F(AgentFolders, LookupMatchesTheIdExactly) {
  publish("/media/a", "Folder-A");
  EXPECT_TRUE(find_agent_folder(store(), "Folder-A"));
  // The lookup is case-sensitive: a different case is a NotFound error naming the requested id.
  auto other_case = find_agent_folder(store(), "folder-a");
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().message(), "unknown agent folder folder-a");
  EXPECT_EQ(other_case.error().kind(), AgentErrorKind::NotFound);
}

TEST_F(AgentFolders, ScheduleChangesWithinItsLimits) {
  const auto a = publish("/media/a", "f-a");
  // 59 seconds is one below the 60-second minimum, so it is refused.
  auto too_short = set_folder_schedule(store(), "f-a", 59);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message(), "scan interval must be at least 60 seconds");

  auto changed = set_folder_schedule(store(), "f-a", 600);
  ASSERT_TRUE(changed) << changed.error().full_text();
  EXPECT_EQ(changed->scan_interval_seconds, 600u);
  // Setting the interval to the value it already holds still succeeds and returns the folder.
  auto same = set_folder_schedule(store(), "f-a", 600);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->scan_interval_seconds, 600u);

  EXPECT_EQ(set_folder_schedule(store(), "nope", 600).error().message(), "unknown agent folder nope");

  // A folder whose source left the catalogue is stored, then not found.
  {
    auto catalog = catalog_db();
    exec(catalog, "DELETE FROM sources WHERE id = ?1", a.source_id);
  }
  // The call fails once the source is gone, yet the new interval of 900 is already stored in the
  // agent's folders table, as the next query shows.
  EXPECT_EQ(set_folder_schedule(store(), "f-a", 900).error().message(), "unknown agent folder f-a");
  auto agent = agent_db();
  EXPECT_EQ(query_int(agent, "SELECT scan_interval_seconds FROM folders WHERE folder_id = 'f-a'"), 900);
}

TEST_F(AgentFolders, FolderIdsReachTheirOwnSourcesOnce) {
  const auto a = publish("/media/a", "f-a");
  auto catalog = catalog_db();
  // This source belongs to owner 3 and already holds the folder uuid 'theirs'. f-peer points at
  // it, and assign_folder_uuids must leave that uuid as it is.
  const std::int64_t peer_source = testing::insert_row(
      catalog, "INSERT INTO sources (owner_id, path, label, added_at, folder_uuid) VALUES (3, '/x', 'x', 1, 'theirs')");
  {
    auto agent = agent_db();
    exec(agent, "INSERT INTO folders (folder_id, catalog_source_id) VALUES ('f-peer', ?1)", peer_source);
  }
  // Each published folder's id is copied into its own source's folder_uuid.
  ASSERT_TRUE(assign_folder_uuids(store()));
  EXPECT_EQ(query_text(catalog, "SELECT folder_uuid FROM sources WHERE id = ?1", a.source_id), "f-a");
  EXPECT_EQ(query_text(catalog, "SELECT folder_uuid FROM sources WHERE id = ?1", peer_source), "theirs");
  // The sync version is read before a second run; an unchanged value proves no second write
  // happened.
  const std::int64_t version = query_int(catalog, "SELECT sync_version FROM sources WHERE id = ?1", a.source_id);
  ASSERT_TRUE(assign_folder_uuids(store()));
  EXPECT_EQ(query_int(catalog, "SELECT sync_version FROM sources WHERE id = ?1", a.source_id), version)
      << "a source that already holds its id is not written again";
}

}  // namespace
}  // namespace morvane::agent
