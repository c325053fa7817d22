// ListFolders over real agent and catalogue databases, with the scanner's
// live status for the scan phase.
#include "morvane/agent/control/list_folders.h"

#include <gtest/gtest.h>

#include "control/paired_console_fixture.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/base/executor/executor.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;
using testing::exec;

class ListFoldersTest : public testing::PairedConsoleTest {
 protected:
  // Every call here uses the paired console's certificate and the console id and protocol that
  // from_desk stamps, so it passes the gate. Only the last test swaps in a bare GateCall.
  std::expected<pb::FolderList, grpc::Status> list() {
    return list_folders(service(), desk_call(), from_desk<pb::FolderRequest>());
  }
};

// With nothing published, the catalogue still answers, and its version reads 0.
TEST_F(ListFoldersTest, AnAgentWithoutFoldersAnswersAnEmptyListAndItsCatalogueVersion) {
  auto answer = list();
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->folders_size(), 0);
  EXPECT_EQ(answer->data_version(), 0u);
}

// Folders are published b, a, c but must come back a, b, c, so the listing is ordered by folder id
// and not by publish order.
TEST_F(ListFoldersTest, ListsPublishedFoldersInIdOrderWithTheirStoredCounts) {
  const auto b = publish("/photos/b", "b-folder");
  const auto a = publish("/photos/a", "a-folder");
  const auto c = publish("/photos/c", "c-folder");
  auto agent = agent_db();
  // This folder row points at catalogue source 9999, which no publish created. The three-folder
  // count below shows that the row is dropped.
  exec(agent, "INSERT INTO folders (folder_id, catalog_source_id) VALUES ('z-gone', 9999)");
  exec(agent, "UPDATE folders SET suggested_access_roots = ?1, scan_interval_seconds = 600 WHERE folder_id = ?2",
       std::string(R"(["/mnt/a","/srv/a"])"), a.folder_id);
  // The roots are stored as a JSON object instead of an array. Folder b is expected to carry no
  // roots at all, and the listing must still succeed.
  exec(agent, "UPDATE folders SET suggested_access_roots = '{\"x\":1}' WHERE folder_id = ?1", b.folder_id);
  // The columns and pipeline_json disagree here. The columns say 2 metadata done and 1 thumbnail
  // failed, while the JSON says 0 for both. The expectations below take those two stages from the
  // columns but the hash list from the JSON.
  exec(agent,
       "INSERT INTO folder_catalog_state (folder_id, files, photos, videos, bytes, metadata_total, metadata_done, "
       "thumbnails_total, thumbnails_failed, pipeline_json, scan_phase) VALUES (?1, 3, 2, 1, 300, 3, 2, 3, 1, ?2, "
       "'hashing')",
       a.folder_id,
       std::string(R"({"files":3,"photos":2,"videos":1,"bytes":300,"metadata":{"name":"metadata","total":0,"done":0,)"
                   R"("failed":0},"thumbnails":{"name":"thumbnails","total":0,"done":0,"failed":0},)"
                   R"("hashes":[{"name":"blake3","total":3,"done":3,"failed":0},{"name":"phash","total":2,"done":1,)"
                   R"("failed":1}]})"));
  // A state row for c that holds only column defaults.
  exec(agent, "INSERT INTO folder_catalog_state (folder_id) VALUES (?1)", c.folder_id);
  {
    // The catalogue handle lives only in this block and is closed before list() runs.
    auto catalog = catalog_db();
    exec(catalog, "UPDATE sources SET last_scanned_at = 1234 WHERE id = ?1", a.source_id);
  }

  auto answer = list();
  ASSERT_TRUE(answer) << answer.error().error_message();
  ASSERT_EQ(answer->folders_size(), 3);
  const pb::RemoteFolder& first = answer->folders(0);
  EXPECT_EQ(first.folder_id(), "a-folder");
  EXPECT_EQ(first.catalog_source_id(), a.source_id);
  EXPECT_EQ(first.path(), "/photos/a");
  // The label is expected to match the path's last segment, not the folder id.
  EXPECT_EQ(first.label(), "a");
  EXPECT_EQ(std::vector<std::string>(first.suggested_access_roots().begin(), first.suggested_access_roots().end()),
            (std::vector<std::string>{"/mnt/a", "/srv/a"}));
  EXPECT_EQ(first.scan_interval_seconds(), 600u);
  // This value comes from the catalogue's sources row set above, not from the agent database.
  EXPECT_EQ(first.last_scanned_at(), 1234);
  EXPECT_GT(first.data_version(), 0u);
  // The stored phase is not the live one: no scan runs.
  EXPECT_EQ(first.scan_state(), "idle");
  ASSERT_TRUE(first.has_stats());
  EXPECT_EQ(first.stats().files(), 3u);
  EXPECT_EQ(first.stats().bytes(), 300u);
  EXPECT_EQ(first.stats().metadata().name(), "metadata");
  EXPECT_EQ(first.stats().metadata().done(), 2u);
  EXPECT_EQ(first.stats().thumbnails().failed(), 1u);
  ASSERT_EQ(first.stats().hashes_size(), 2);
  EXPECT_EQ(first.stats().hashes(1).name(), "phash");
  EXPECT_EQ(first.stats().hashes(1).failed(), 1u);

  EXPECT_EQ(answer->folders(1).folder_id(), "b-folder");
  EXPECT_EQ(answer->folders(1).suggested_access_roots_size(), 0);
  EXPECT_FALSE(answer->folders(1).has_stats());
  // Nothing wrote last_scanned_at for b, so it reads 0.
  EXPECT_EQ(answer->folders(1).last_scanned_at(), 0);
  EXPECT_TRUE(answer->folders(1).volume_uuid().empty());
  // A state row with every count 0 still carries both named stages.
  ASSERT_TRUE(answer->folders(2).has_stats());
  EXPECT_TRUE(answer->folders(2).stats().has_metadata());
  EXPECT_EQ(answer->folders(2).stats().thumbnails().name(), "thumbnails");
  auto catalog = catalog_db();
  // The reply's own version is the highest version in the catalogue's sync_versions table.
  EXPECT_EQ(answer->data_version(),
            static_cast<std::uint64_t>(testing::query_int(catalog, "SELECT MAX(version) FROM sync_versions")));
}

// A ScannerState with no registry gets a status entry added by hand under its mutex. The scanner
// then reports this folder as mid-scan, though no scan runs.
TEST_F(ListFoldersTest, ARunningScanReportsItsLivePhase) {
  const auto folder = publish("/photos/live", "live");
  base::Executor executor;
  auto state = std::make_shared<ScannerState>(store(), nullptr, executor);
  {
    std::lock_guard lock(state->statuses_mutex);
    ScanStatus status;
    status.folder_id = folder.folder_id;
    status.phase = "fingerprinting";
    state->statuses.emplace(folder.folder_id, status);
  }
  service().scanner = std::make_shared<const Scanner>(state);
  auto answer = list();
  // The executor is stopped once the answer is in hand, before the assertions.
  executor.shutdown();
  ASSERT_TRUE(answer) << answer.error().error_message();
  ASSERT_EQ(answer->folders_size(), 1);
  EXPECT_EQ(answer->folders(0).scan_state(), "fingerprinting");
}

// A default GateCall has no client certificate, so the gate refuses it.
TEST_F(ListFoldersTest, TheGateAnswersAnUnpairedCaller) {
  auto answer = list_folders(service(), GateCall{}, from_desk<pb::FolderRequest>());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

}  // namespace
}  // namespace morvane::agent
