/*
 * Tests map_local_agent_folders, which copies a managed agent's folder paths onto a library's
 * sources and onto that agent's attachments as access roots. SetUp seeds a library catalog with
 * sources 7, 10 and 11. It also seeds a registry with managed agent m1, unmanaged agent r1, their
 * folders and five attachments. One of those attachments belongs to another library, and one
 * points at source 8, which the catalog lacks. The two read-back helpers let each test compare
 * access roots on both sides after a pass. The gate lets a test hold the library so the pass
 * cannot open it.
 */
#include "morvane/desktop/agents/local_agent_folders.h"

#include "agents/agent_registry_fixture.h"

namespace morvane::desktop {
namespace {

using testing::AgentRegistryTest;

class LocalAgentFoldersTest : public AgentRegistryTest {
 protected:
  void SetUp() override {
    AgentRegistryTest::SetUp();
    const auto folder = dir() / "library";
    // Every library path sits under the fixture's folder, with the catalog database at
    // library.sqlite.
    library = {folder, folder / "library.sqlite", folder / "thumbnails", folder / "previews"};
    auto catalog = catalog::open_catalog(library.database);
    ASSERT_TRUE(catalog) << catalog.error().to_string();
    // Source 8 is not inserted, so m1's f2 attachment points at a missing source and the first
    // pass fails on it.
    ASSERT_TRUE(catalog->execute(
        "INSERT INTO sources(id,path,label,added_at,kind,agent_uuid,remote_folder_uuid,remote_path) VALUES"
        "(7,'agent://m1/f1','Photos',1,'remote','m1','f1','/home/u/Photos'),"
        "(10,'agent://m1/f3','Done',1,'remote','m1','f3','/home/u/Done'),"
        "(11,'agent://r1/f9','Remote',1,'remote','r1','f9','/remote')"));

    add_agent("m1", "this computer", "managed=1");
    add_agent("r1", "elsewhere");
    // Attachments whose library_dir equals this text belong to this library; the row for
    // '/another/library' must stay unmapped.
    const std::string here = path_text(library.folder);
    ASSERT_EQ(sql("INSERT INTO agent_folders(agent_id,folder_id,path,label,scan_interval_seconds,last_scanned_at,"
                  "data_version) VALUES('m1','f1','/home/u/Photos','Photos',0,0,0),"
                  "('m1','f2','/home/u/Videos','Videos',0,0,0),('m1','f3','/home/u/Done','Done',0,0,0),"
                  "('r1','f9','/remote','Remote',0,0,0);"
                  "INSERT INTO agent_attachments(library_dir,agent_id,folder_id,source_id,access_root) VALUES"
                  "('" + here + "','m1','f1',7,NULL),('" + here + "','m1','f2',8,NULL),"
                  "('" + here + "','m1','f3',10,'/already'),('" + here + "','r1','f9',11,NULL),"
                  "('/another/library','m1','f1',20,NULL);"),
              "");
  }

  std::string source_roots() {
    return testing::sqlite3_shell(library.database, "SELECT id, access_root FROM sources ORDER BY id");
  }
  std::string attachment_roots() {
    // The first column is 0 for this library and 1 for the other one, so this library's rows sort
    // first.
    return sql("SELECT library_dir = '/another/library', folder_id, access_root FROM agent_attachments "
               "ORDER BY 1, agent_id, folder_id");
  }

  // Holding this exclusively makes map_local_agent_folders fail with kLibraryBeingChanged before
  // it writes anything.
  LibraryGate gate;
  LibraryPaths library;
};

TEST_F(LocalAgentFoldersTest, OnlyTheManagedAgentsUnmappedAttachmentsOfThisLibraryGetTheFolderPath) {
  // Source 8 of f2 is missing: the first failure ends the step, f1 before
  // it stays mapped.
  auto first = map_local_agent_folders(data(), gate, library, "m1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "no such source: 8");
  // Source 10 stays empty because its attachment already has '/already', so it does not count as
  // unmapped.
  EXPECT_EQ(source_roots(), "7|/home/u/Photos\n10|\n11|\n");
  EXPECT_EQ(attachment_roots(), "0|f1|/home/u/Photos\n0|f2|\n0|f3|/already\n0|f9|\n1|f1|\n");

  // The next check retries only what is left; an access root set by hand
  // on the mapped source stays.
  ASSERT_EQ(testing::sqlite3_shell(library.database,
                                   "INSERT INTO sources(id,path,label,added_at,kind,agent_uuid,remote_folder_uuid) "
                                   "VALUES(8,'agent://m1/f2','Videos',1,'remote','m1','f2');"
                                   "UPDATE sources SET access_root='/chosen' WHERE id=7;"),
            "");
  // f1's attachment already has a root, so source 7 is not rewritten and keeps '/chosen'; only f2
  // is retried.
  ASSERT_TRUE(map_local_agent_folders(data(), gate, library, "m1"));
  EXPECT_EQ(source_roots(), "7|/chosen\n8|/home/u/Videos\n10|\n11|\n");
  EXPECT_EQ(attachment_roots(), "0|f1|/home/u/Photos\n0|f2|/home/u/Videos\n0|f3|/already\n0|f9|\n1|f1|\n");
}

TEST_F(LocalAgentFoldersTest, AnotherAgentsFoldersAreNotMapped) {
  // r1 has no managed=1 flag and the unknown agent has no rows, so both passes succeed without
  // changing anything.
  ASSERT_TRUE(map_local_agent_folders(data(), gate, library, "r1"));
  ASSERT_TRUE(map_local_agent_folders(data(), gate, library, "no-such-agent"));
  EXPECT_EQ(source_roots(), "7|\n10|\n11|\n");
  EXPECT_EQ(attachment_roots(), "0|f1|\n0|f2|\n0|f3|/already\n0|f9|\n1|f1|\n");
}

TEST_F(LocalAgentFoldersTest, ALibraryThatCannotBeOpenedEndsTheStepWithItsText) {
  // The exclusive hold lasts until the test ends, covering the whole mapping call.
  auto move = gate.hold_exclusively();
  auto mapped = map_local_agent_folders(data(), gate, library, "m1");
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error(), kLibraryBeingChanged);
  EXPECT_EQ(attachment_roots(), "0|f1|\n0|f2|\n0|f3|/already\n0|f9|\n1|f1|\n");
}

}  // namespace
}  // namespace morvane::desktop
