/*
 * Tests how a library's agent-linked folders are reconciled with the ids an agent reports.
 * index_agent_folders turns the agent's answer into a map from owner and folder to source id.
 * apply_agent_folder_answer renumbers the library's sources to those ids and gives unreported
 * linked sources negative ids. It also moves any source that blocks a target id, together with the
 * rows that name it, and rewrites this library's attachments in the controller database. The
 * fixture builds sources rows as SQL text, adds an attachment for each linked row plus one of
 * another library, and reads both databases back as text.
 */
#include "morvane/desktop/agent_catalog/folder_reconciliation.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_catalog/agent_library_fixture.h"
#include "support/fake_desktop.h"
#include "support/published_agent_folder.h"

namespace morvane::desktop {
namespace {

using testing::AgentLibraryTest;

// Default agent id for linked rows and entries; the other library's attachment that add_sources
// inserts also names it, with folder f1 and source 1.
constexpr std::string_view kAgent = "a1";

// One sources row as the VALUES of an INSERT of (id, path, label, added_at,
// kind, agent_uuid, remote_folder_uuid).
std::string linked(std::int64_t id, const std::string& label, const std::string& folder,
                   const std::string& agent = std::string(kAgent)) {
  return "(" + std::to_string(id) + ",'agent://" + agent + "/" + folder + "','" + label + "',1,'remote','" + agent +
         "','" + folder + "')";
}
// A local row under /pictures has NULL agent and folder, so it gets no attachment and never
// appears in the folder list, but it can still hold an id the agent reports and be moved off it.
std::string local(std::int64_t id, const std::string& label) {
  return "(" + std::to_string(id) + ",'/pictures/" + label + "','" + label + "',1,'local',NULL,NULL)";
}

class FolderReconciliationTest : public AgentLibraryTest {
 protected:
  // The library's shell with controller.sqlite attached as `c`.
  std::string both_sql(const std::string& statement) const {
    // The controller database is attached in the same call as the statement, so that one statement
    // can join its tables with the library's sources.
    return library_sql("ATTACH '" + controller().string() + "' AS c; " + statement);
  }

  // The given sources, and for each linked one an attachment of this
  // library pointing at it, plus one of another library.
  void add_sources(const std::string& rows) {
    // Both inserts must print nothing, so any SQL error text fails the fixture at once.
    ASSERT_EQ(library_sql("INSERT INTO sources(id,path,label,added_at,kind,agent_uuid,remote_folder_uuid) VALUES " +
                          rows),
              "");
    // Attachments are copied from the inserted rows, so each starts pointing at its own source;
    // the fixed /another/library row must come out of every successful run still at source 1.
    ASSERT_EQ(both_sql("INSERT INTO c.agent_attachments(library_dir,agent_id,folder_id,source_id) "
                       "SELECT '" + library_dir() + "', agent_uuid, remote_folder_uuid, id FROM sources "
                       "WHERE agent_uuid IS NOT NULL AND remote_folder_uuid IS NOT NULL; "
                       "INSERT INTO c.agent_attachments(library_dir,agent_id,folder_id,source_id) "
                       "VALUES('/another/library','a1','f1',1)"),
              "");
  }

  // Ordering by label keeps the output comparable whatever renumbering did; each line is
  // 'id|label'.
  std::string ids() const { return library_sql("SELECT id, label FROM sources ORDER BY label"); }
  std::string attachments() const {
    // The first column is 0 for this library's rows and 1 for the other library's, so this
    // library's rows come first.
    return sql("SELECT library_dir = '/another/library', agent_id, folder_id, source_id FROM agent_attachments "
               "ORDER BY 1, 2, 3");
  }
  // This library's attachments whose source_id is not the id of the source
  // of their agent and folder.
  std::string misplaced_attachments() const {
    // IS NOT treats NULL as a value, so an attachment with a NULL source_id counts as misplaced;
    // the inner join skips attachments that no source of that agent and folder matches.
    return both_sql("SELECT a.folder_id, a.source_id, s.id FROM c.agent_attachments a JOIN sources s "
                    "ON s.agent_uuid = a.agent_id AND s.remote_folder_uuid = a.folder_id "
                    "WHERE a.library_dir = '" + library_dir() + "' AND a.source_id IS NOT s.id");
  }

  std::expected<std::vector<catalog::Source>, std::string> apply(const std::string& answer) {
    // Every case passes valid JSON text, so the shape checks under test happen inside
    // apply_agent_folder_answer, not in the parse.
    return apply_agent_folder_answer(*state, nlohmann::json::parse(answer));
  }

};

std::string entry(const std::string& folder, const std::string& source_id, const std::string& owner = "a1") {
  // source_id is spliced in unquoted, so the caller picks its JSON type: "3.5" gives a fraction, a
  // quoted 3 gives a string, "null" gives a null.
  return R"({"ownerId":")" + owner + R"(","folderId":")" + folder + R"(","sourceId":)" + source_id + "}";
}

// Only arrays yield entries. An element counts only if it is an object with string ownerId and
// folderId and an integer sourceId within signed 64-bit range; the later entry of a repeated pair
// wins. 3.0 and 3e0 are dropped like 3.5. 9223372036854775808, one above the largest id, is
// dropped, while -9223372036854775808 is kept.
TEST(FolderReconciliationIndex, KeepsOnlyWellFormedEntriesAndTheLastOfEachPair) {
  struct Case {
    const char* name;
    std::string answer;
    std::string index;  // "owner/folder=id" sorted, joined by ","
  };
  const std::vector<Case> cases = {
      {"not an array: object", entry("f1", "1"), ""},
      {"not an array: null", "null", ""},
      {"not an array: number", "42", ""},
      {"empty", "[]", ""},
      {"plain entries", "[" + entry("f1", "1") + "," + entry("f2", "-3", "b2") + "]", "a1/f1=1,b2/f2=-3"},
      {"later entry of a pair wins", "[" + entry("f1", "5") + "," + entry("f1", "6") + "]", "a1/f1=6"},
      {"other keys ignored", R"([{"ownerId":"a1","folderId":"f1","sourceId":2,"label":"x","own":true}])", "a1/f1=2"},
      {"fraction", "[" + entry("f1", "3.5") + "]", ""},
      {"integral float", "[" + entry("f1", "3.0") + "]", ""},
      {"exponent", "[" + entry("f1", "3e0") + "]", ""},
      {"string id", "[" + entry("f1", "\"3\"") + "]", ""},
      {"null id", "[" + entry("f1", "null") + "]", ""},
      {"largest id", "[" + entry("f1", "9223372036854775807") + "]", "a1/f1=9223372036854775807"},
      {"above the largest id", "[" + entry("f1", "9223372036854775808") + "]", ""},
      {"smallest id", "[" + entry("f1", "-9223372036854775808") + "]", "a1/f1=-9223372036854775808"},
      {"missing folder", R"([{"ownerId":"a1","sourceId":1}])", ""},
      {"missing owner", R"([{"folderId":"f1","sourceId":1}])", ""},
      {"owner not a string", R"([{"ownerId":1,"folderId":"f1","sourceId":1}])", ""},
      {"elements that are not objects", R"([1,"a",null,[],)" + entry("f1", "4") + "]", "a1/f1=4"},
      {"keys compare as bytes", "[" + entry("F1", "1") + "," + entry("f1", "2", "A1") + "]", "A1/f1=2,a1/F1=1"},
  };
  for (const auto& c : cases) {
    const auto index = index_agent_folders(nlohmann::json::parse(c.answer));
    std::vector<std::string> found;
    // Each key becomes 'owner/folder=id' and the list is sorted, so the check does not depend on
    // the index's own order; byte order puts 'A1/f1=2' before 'a1/F1=1'.
    for (const auto& [key, id] : index) found.push_back(key.owner_id + "/" + key.folder_id + "=" + std::to_string(id));
    std::sort(found.begin(), found.end());
    std::string joined;
    for (const auto& item : found) joined += (joined.empty() ? "" : ",") + item;
    EXPECT_EQ(joined, c.index) << c.name;
  }
}

// Reported linked sources take the agent's id. Unreported ones with a positive id count down from
// -1, or from one below the smallest id when that is negative, in folder-list order; unreported
// negative ids stay. With local -7 and linked 3 and 5 unreported, A becomes -8 and B -9.
TEST_F(FolderReconciliationTest, RenumbersLinkedSourcesToTheAgentsIdsAndTheirAttachmentsFollow) {
  struct Case {
    const char* name;
    std::string sources;
    std::string answer;
    // Every source of the case after the run, as 'id|label' lines ordered by label.
    std::string ids_after;  // "id|label" by label
    // Labels of the sources that apply returns, joined by commas; only linked rows with a folder
    // id appear.
    std::string sent;       // labels of the folder list, in order
    // SQL run after add_sources, for columns the row helpers leave unset.
    std::string then = "";  // run on the library after the rows are in
  };
  // In 'an unlinked source holding a target', L holds 1, which f1 needs, so L goes below zero: it
  // gets -2 after unreported B took -1. In 'logical name orders before label', Zed is listed by
  // its logical name 'beta', since labels alone in byte order would put 'Zed' first. The
  // NULL-folder row H keeps 4 and is left out of the list.
  const std::vector<Case> cases = {
      {"already aligned", linked(1, "A", "f1") + "," + linked(2, "B", "f2"),
       "[" + entry("f1", "1") + "," + entry("f2", "2") + "]", "1|A\n2|B\n", "A,B"},
      {"swapped ids", linked(1, "A", "f1") + "," + linked(2, "B", "f2"),
       "[" + entry("f1", "2") + "," + entry("f2", "1") + "]", "2|A\n1|B\n", "A,B"},
      {"unreported go below zero in list order", linked(5, "A", "f1") + "," + linked(3, "B", "f2"), "[]",
       "-1|A\n-2|B\n", "A,B"},
      {"the counter starts at the smallest id", local(-7, "L") + "," + linked(3, "A", "f1") + "," +
       linked(5, "B", "f2"), "[]", "-8|A\n-9|B\n-7|L\n", "A,B"},
      {"an unreported negative id is kept", linked(-7, "A", "f1") + "," + linked(3, "B", "f2"), "[]",
       "-7|A\n-8|B\n", "A,B"},
      {"answer not an array", linked(1, "A", "f1") + "," + linked(-2, "B", "f2"), entry("f1", "1"),
       "-3|A\n-2|B\n", "A,B"},
      {"malformed entries count as unreported", linked(1, "A", "f1") + "," + linked(2, "B", "f2"),
       "[" + entry("f1", "3.5") + "," + R"({"ownerId":"a1","sourceId":9})" + "," + entry("f2", "7") + "]",
       "-1|A\n7|B\n", "A,B"},
      {"the later of two entries counts", linked(1, "A", "f1"), "[" + entry("f1", "5") + "," + entry("f1", "6") + "]",
       "6|A\n", "A"},
      {"a folder id of NULL is neither renumbered nor sent",
       "(4,'agent://a1/x','H',1,'remote','a1',NULL)," + linked(1, "A", "f1"), "[]", "-1|A\n4|H\n", "A"},
      {"owner ids compare exactly", linked(1, "A", "f1"), "[" + entry("f1", "9", "A1") + "]", "-1|A\n", "A"},
      {"an unlinked source holding a target moves below every id",
       local(1, "L") + "," + linked(9, "A", "f1") + "," + linked(5, "B", "f2"), "[" + entry("f1", "1") + "]",
       "1|A\n-1|B\n-2|L\n", "A,B"},
      {"logical name orders before label",
       linked(1, "Zed", "f1") + "," + linked(2, "alpha", "f2"), "[]", "-2|Zed\n-1|alpha\n", "alpha,Zed",
       "UPDATE sources SET logical_name = 'beta' WHERE id = 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both databases are emptied for each case, because add_sources always inserts the other
    // library's attachment and the cases reuse ids.
    ASSERT_EQ(library_sql("DELETE FROM sources"), "");
    ASSERT_EQ(sql("DELETE FROM agent_attachments"), "");
    add_sources(c.sources);
    if (!c.then.empty()) {
      ASSERT_EQ(library_sql(c.then), "");
    }

    auto applied = apply(c.answer);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(ids(), c.ids_after);
    std::string sent;
    for (const auto& source : *applied) sent += (sent.empty() ? "" : ",") + source.label;
    EXPECT_EQ(sent, c.sent);
    // Every attachment of this library must follow its source's new id, swapped ones included.
    EXPECT_EQ(misplaced_attachments(), "");
    // Only this library's attachments move: the other library's f1 row stays at 1 even when this
    // library's f1 source changes id.
    EXPECT_EQ(sql("SELECT source_id FROM agent_attachments WHERE library_dir = '/another/library'"), "1\n");
    // Renumbering must leave no row naming a source that no longer exists.
    EXPECT_EQ(library_sql("PRAGMA foreign_key_check"), "");
  }
}

// Local holds 1, the id reported for Photos' folder. Local and every row naming it move to -1,
// including location_event's old_source_id. Photos takes 1 with its role, category and access root
// intact, and a second run with the same answer changes nothing.
TEST_F(FolderReconciliationTest, ALocalSourceHoldingTheAgentsIdMovesWithEveryRowThatNamesIt) {
  add_sources(local(1, "Local") + "," + linked(40, "Photos", "f1"));
  ASSERT_EQ(library_sql(
                "UPDATE sources SET role = 'auxiliary', category = 'family', access_root = '/mnt/photos' WHERE id = 40;"
                "INSERT INTO files(uuid,source_id,rel_path,name,ext,kind,size,mtime_ms,scanned_at) VALUES"
                "('u1',1,'a.jpg','a.jpg','jpg','photo',10,1,1),('u2',1,'b.jpg','b.jpg','jpg','photo',20,1,1);"
                "INSERT INTO file_calendar(file_id,source_id,present,dated) SELECT id, source_id, 1, 0 FROM files;"
                "INSERT INTO location_event(source_id,rel_path,event,at,old_source_id) VALUES(1,'a.jpg','seen',1,1);"
                "INSERT INTO fs_watch_state(source_id,state,updated_at) VALUES(1,'watching',1);"
                "INSERT INTO fs_dirty_scope(source_id,rel_dir,recursive,reason,since) VALUES(1,'',1,'start',1);"
                "INSERT INTO fs_dir_identity(source_id,rel_dir) VALUES(1,'');"
                "INSERT INTO scan_observation(generation,source_id,rel_path,name,ext,kind,size,mtime_ms,cloud_only) "
                "VALUES(1,1,'a.jpg','a.jpg','jpg','photo',10,1,0);"
                "INSERT INTO scan_incomplete_dir(generation,source_id,rel_dir,error) VALUES(1,1,'x','denied');"),
            "");

  auto applied = apply("[" + entry("f1", "1") + "]");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(ids(), "-1|Local\n1|Photos\n");
  const std::string moved_rows =
      "SELECT 'files', source_id, count(*) FROM files GROUP BY source_id UNION ALL "
      "SELECT 'calendar', source_id, count(*) FROM file_calendar GROUP BY source_id UNION ALL "
      "SELECT 'events', source_id, old_source_id FROM location_event UNION ALL "
      "SELECT 'watch', source_id, state FROM fs_watch_state UNION ALL "
      "SELECT 'dirty', source_id, reason FROM fs_dirty_scope UNION ALL "
      "SELECT 'dir', source_id, rel_dir FROM fs_dir_identity UNION ALL "
      "SELECT 'observed', source_id, rel_path FROM scan_observation UNION ALL "
      "SELECT 'incomplete', source_id, error FROM scan_incomplete_dir";
  EXPECT_EQ(library_sql(moved_rows),
            "files|-1|2\ncalendar|-1|2\nevents|-1|-1\nwatch|-1|watching\ndirty|-1|start\ndir|-1|\n"
            "observed|-1|a.jpg\nincomplete|-1|denied\n");
  EXPECT_EQ(library_sql("PRAGMA foreign_key_check"), "");
  // This library's f1 attachment now points at 1, like the other library's.
  EXPECT_EQ(attachments(), "0|a1|f1|1\n1|a1|f1|1\n");

  // The tables that name a source by foreign key are the ones above: a new
  // one must be moved too.
  EXPECT_EQ(library_sql("SELECT DISTINCT m.name FROM sqlite_schema m, pragma_foreign_key_list(m.name) f "
                        "WHERE m.type = 'table' AND f.\"table\" = 'sources' ORDER BY 1"),
            "files\nfs_dir_identity\nfs_dirty_scope\nfs_watch_state\nscan_incomplete_dir\nscan_observation\n");

  // Only Photos is sent, since Local has no agent or folder; its folder record carries the columns
  // set above, and the logical name and user label, never set, come out empty.
  ASSERT_EQ(applied->size(), 1u);
  EXPECT_EQ((*applied)[0].id, 1);
  const LocalFolder sent = local_folder_of((*applied)[0]);
  EXPECT_EQ(std::vector<std::string>({sent.agent_uuid, sent.remote_folder_uuid, sent.label, sent.role, sent.category,
                                      sent.logical_name, sent.user_label, sent.access_root}),
            std::vector<std::string>({"a1", "f1", "Photos", "auxiliary", "family", "", "", "/mnt/photos"}));

  // Run again: nothing left to move.
  auto again = apply("[" + entry("f1", "1") + "]");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(ids(), "-1|Local\n1|Photos\n");
}

// Each case either makes one database refuse a write or gives two folders one id. apply must
// return that error text and leave sources, files and attachments exactly as before.
TEST_F(FolderReconciliationTest, AFailureInEitherDatabaseLeavesBothAsTheyWere) {
  struct Case {
    const char* name;
    std::string sources;
    std::string answer;
    std::string controller_setup;
    std::string library_setup;
    std::string error;
  };
  // 'the console refuses the last step' first points this library's f1 attachment at 99, which no
  // source holds. The trigger fires only on that row, so the other writes of the run are allowed
  // and the refusal must still undo them. 'two folders reported with one id' fails on the
  // library's own unique key.
  const std::vector<Case> cases = {
      {"the console refuses the attachment update", linked(1, "A", "f1") + "," + linked(2, "B", "f2"),
       "[" + entry("f1", "2") + "," + entry("f2", "1") + "]",
       "CREATE TRIGGER refuse BEFORE UPDATE ON agent_attachments BEGIN SELECT RAISE(ABORT, 'attachments are "
       "frozen'); END;",
       "", "database error: attachments are frozen"},
      {"the console refuses the last step", linked(1, "A", "f1") + "," + linked(2, "B", "f2"),
       "[" + entry("f1", "2") + "," + entry("f2", "1") + "]",
       "UPDATE agent_attachments SET source_id = 99 WHERE folder_id = 'f1' AND library_dir <> '/another/library';"
       "CREATE TRIGGER refuse BEFORE UPDATE ON agent_attachments WHEN OLD.source_id = 99 "
       "BEGIN SELECT RAISE(ABORT, 'late refusal'); END;",
       "", "database error: late refusal"},
      {"two folders reported with one id", linked(1, "A", "f1") + "," + linked(2, "B", "f2"),
       "[" + entry("f1", "3") + "," + entry("f2", "3") + "]", "", "",
       "database error: UNIQUE constraint failed: sources.id"},
      {"the library refuses moving a file", local(1, "L") + "," + linked(9, "A", "f1"), "[" + entry("f1", "1") + "]",
       "",
       "INSERT INTO files(uuid,source_id,rel_path,name,ext,kind,size,mtime_ms,scanned_at) "
       "VALUES('u1',1,'a.jpg','a.jpg','jpg','photo',10,1,1);"
       "CREATE TRIGGER refuse BEFORE UPDATE OF source_id ON files BEGIN SELECT RAISE(ABORT, 'files stay'); END;",
       "database error: files stay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files are cleared before sources because their rows name a source by foreign key, and each
    // case's trigger is dropped so it cannot refuse writes in later cases.
    ASSERT_EQ(library_sql("DROP TRIGGER IF EXISTS refuse; DELETE FROM files; DELETE FROM sources"), "");
    ASSERT_EQ(sql("DROP TRIGGER IF EXISTS refuse; DELETE FROM agent_attachments"), "");
    add_sources(c.sources);
    if (!c.controller_setup.empty()) {
      ASSERT_EQ(sql(c.controller_setup), "");
    }
    if (!c.library_setup.empty()) {
      ASSERT_EQ(library_sql(c.library_setup), "");
    }
    // Snapshots are taken after setup, so the comparison covers only what the run did.
    const std::string ids_before = ids();
    const std::string attachments_before = attachments();
    const std::string files_before = library_sql("SELECT source_id, uuid FROM files");

    auto applied = apply(c.answer);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_EQ(ids(), ids_before);
    EXPECT_EQ(attachments(), attachments_before);
    EXPECT_EQ(library_sql("SELECT source_id, uuid FROM files"), files_before);
  }
}

// This library's attachments are set to their source's id whenever a source of that agent and
// folder exists, even when no source moves. f1's stale id becomes 1, 'gone' has no source and
// keeps 5, and the other library's 77 is left alone.
TEST_F(FolderReconciliationTest, EveryRunDerivesThisLibrarysAttachmentsFromItsSources) {
  // Sources already carry the agent's ids; the attachments were left
  // behind by an earlier run (one at a temporary id).
  ASSERT_EQ(library_sql("INSERT INTO sources(id,path,label,added_at,kind,agent_uuid,remote_folder_uuid) VALUES " +
                        linked(1, "A", "f1") + "," + linked(2, "B", "f2")),
            "");
  ASSERT_EQ(sql("INSERT INTO agent_attachments(library_dir,agent_id,folder_id,source_id) VALUES"
                "('" + library_dir() + "','a1','f1',-4611686018427387904),('" + library_dir() + "','a1','f2',2),"
                "('" + library_dir() + "','a1','gone',5),('/another/library','a1','f1',77)"),
            "");

  auto applied = apply("[" + entry("f1", "1") + "," + entry("f2", "2") + "]");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(ids(), "1|A\n2|B\n");
  EXPECT_EQ(attachments(), "0|a1|f1|1\n0|a1|f2|2\n0|a1|gone|5\n1|a1|f1|77\n");
}

// Four concurrent runs of the same swap must all succeed, leave the ids swapped exactly once, and
// keep the attachments in step.
TEST_F(FolderReconciliationTest, RunsAtOnceTakeTurnsAndNeitherActsOnAStaleRead) {
  add_sources(linked(1, "A", "f1") + "," + linked(2, "B", "f2"));
  const std::string swapped = "[" + entry("f1", "2") + "," + entry("f2", "1") + "]";
  // One slot per thread, so each thread writes only its own result.
  std::vector<std::expected<std::vector<catalog::Source>, std::string>> results(4);
  {
    // jthread joins on destruction, so the block ends only after all four runs have finished.
    std::vector<std::jthread> runs;
    for (auto& result : results) runs.emplace_back([&] { result = apply(swapped); });
  }
  for (const auto& result : results) ASSERT_TRUE(result) << result.error();
  // One run swapped the ids; the others found them in place.
  EXPECT_EQ(ids(), "2|A\n1|B\n");
  EXPECT_EQ(misplaced_attachments(), "");
}

// With the library gate held exclusively, apply fails with kLibraryBeingChanged and writes no
// attachment.
TEST_F(FolderReconciliationTest, AnOpenerFailureIsAnsweredAndNothingIsWritten) {
  add_sources(linked(1, "A", "f1"));
  const std::string before = attachments();
  // The hold lasts until `move` goes out of scope, which covers the apply call below.
  auto move = state->gate().hold_exclusively();
  auto applied = apply("[]");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), kLibraryBeingChanged);
  EXPECT_EQ(attachments(), before);
}

// The socket path names a file that does not exist, so reconcile_agent_folders reports
// kAgentNotRunning and writes nothing: A stays at 5 and both attachments are unchanged.
TEST_F(FolderReconciliationTest, AnAgentThatIsNotRunningTouchesNeitherDatabase) {
  add_sources(linked(5, "A", "f1"));
  test_support::ScopedEnv env;
  env.set("MORVANE_AGENT_SOCKET", (dir() / "no-agent.sock").string());
  auto folders = reconcile_agent_folders(*state);
  ASSERT_FALSE(folders);
  EXPECT_EQ(folders.error(), kAgentNotRunning);
  EXPECT_EQ(ids(), "5|A\n");
  EXPECT_EQ(attachments(), "0|a1|f1|5\n1|a1|f1|1\n");
}

// The real agent on its socket: it publishes one folder, and the library's
// source of that folder takes the agent's catalogue id, moving a local
// source that held it.
TEST_F(FolderReconciliationTest, TheRealAgentsFolderIdsReachTheLibrary) {
  // Publishes one folder whose agent, folder and source ids the test reads back below.
  testing::PublishedAgentFolder agent(dir() / "agent", dir() / "pictures");
  ASSERT_TRUE(agent.ready());
  const std::int64_t agent_source_id = agent.source_id();
  const std::string& folder_id = agent.folder_id();

  // Local sits on the agent's id, Pictures starts 100 above it, and Unknown starts 50 above it
  // under a folder the agent does not report.
  const std::int64_t stale_id = agent_source_id + 100;
  add_sources(local(agent_source_id, "Local") + "," + linked(stale_id, "Pictures", folder_id, agent.agent_id()) +
              "," + linked(agent_source_id + 50, "Unknown", "no-such-folder", agent.agent_id()));

  auto folders = reconcile_agent_folders(*state);
  ASSERT_TRUE(folders) << folders.error();
  const std::string source_id = std::to_string(agent_source_id);
  // Pictures takes the agent's id, unreported Unknown gets -1, and the displaced Local gets -2.
  EXPECT_EQ(ids(), "-2|Local\n" + source_id + "|Pictures\n-1|Unknown\n");
  // Both linked folders are sent in label order, the unreported one included; Pictures is listed
  // with role 'reference'.
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[0].remote_folder_uuid, folder_id);
  EXPECT_EQ((*folders)[0].agent_uuid, agent.agent_id());
  EXPECT_EQ((*folders)[0].role, "reference");
  EXPECT_EQ((*folders)[1].remote_folder_uuid, "no-such-folder");
  // Attachments follow their sources: Unknown's folder points at -1 and Pictures' folder at the
  // agent's id.
  EXPECT_EQ(sql("SELECT folder_id = '" + folder_id + "', source_id FROM agent_attachments WHERE library_dir = '" +
                library_dir() + "' ORDER BY 1"),
            "0|-1\n1|" + source_id + "\n");
  EXPECT_EQ(library_sql("PRAGMA foreign_key_check"), "");
}

}  // namespace
}  // namespace morvane::desktop
