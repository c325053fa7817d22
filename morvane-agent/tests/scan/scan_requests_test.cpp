/*
 * Tests how refresh-mode words are read and how trigger_scan handles requests. A table checks that
 * each listed word maps to a stage set and a processing reset, and that every other word is
 * refused. The TriggerScan fixture publishes one folder in SetUp and reads or writes
 * command_receipts rows through its own connection. Its tests check three things: refusals leave
 * no receipt, receipts already settled are answered from their stored row, and request ids are
 * stored exactly as given.
 */
#include "morvane/agent/scan/scan_requests.h"

#include <gtest/gtest.h>

#include "scan/scan_fixture.h"

namespace morvane::agent::testing {
namespace {

struct ModeCase {
  std::string word;
  std::optional<StageSet> requested;  // none: refused
  // The reset is compared below one stage at a time, so a failing row names the stage that
  // differs.
  catalog::ProcessingReset reset;
};

TEST(RefreshMode, ReadsTheListedWordsExactly) {
  const StageSet all = StageSet::all();
  // The empty word and "scan" both request every stage with no reset, and only "all" resets all
  // four stages. "hashes" and "fingerprints" each bring the other stage along. Matching is
  // case-sensitive and not trimmed, so "Scan", "THUMBNAILS" and " all" are refused.
  const std::vector<ModeCase> table = {
      {"", all, {}},
      {"scan", all, {}},
      {"thumbnails", StageSet{.thumbnails = true}, {.thumbnails = true}},
      {"metadata", StageSet{.metadata = true}, {.metadata = true}},
      {"hashes", StageSet{.hashes = true, .fingerprints = true}, {.hashes = true, .fingerprints = true}},
      {"fingerprints", StageSet{.hashes = true, .fingerprints = true}, {.hashes = true, .fingerprints = true}},
      {"all", all, {true, true, true, true}},
      {"Scan", std::nullopt, {}},
      {"THUMBNAILS", std::nullopt, {}},
      {" all", std::nullopt, {}},
  };
  for (const auto& c : table) {
    const auto mode = parse_refresh_mode(c.word);
    // An ASSERT here stops the whole table at the first row whose acceptance differs, and
    // streaming the word names that row.
    ASSERT_EQ(mode.has_value(), c.requested.has_value()) << c.word;
    if (!mode) continue;
    EXPECT_EQ(mode->requested, *c.requested) << c.word;
    EXPECT_EQ(mode->reset.metadata, c.reset.metadata) << c.word;
    EXPECT_EQ(mode->reset.hashes, c.reset.hashes) << c.word;
    EXPECT_EQ(mode->reset.fingerprints, c.reset.fingerprints) << c.word;
    EXPECT_EQ(mode->reset.thumbnails, c.reset.thumbnails) << c.word;
  }
}

class TriggerScan : public ScanDriverTest {
 protected:
  void SetUp() override {
    ScanDriverTest::SetUp();
    // folder_ is the id of this published folder, and every request below names it unless it tests
    // another folder.
    folder_ = publish_pictures("requests", 1);
  }
  // Writes a receipt straight into command_receipts with accepted_at 1, without going through
  // trigger_scan, so a test can start from a receipt already complete or failed. Each call opens a
  // new connection.
  void store_receipt(const std::string& id, const std::string& folder, const std::string& state,
                     const std::string& message) {
    auto db = catalog::open_database(store().agent_path);
    ASSERT_TRUE(db);
    exec(*db, "INSERT INTO command_receipts(request_id,folder_id,accepted_at,state,message) VALUES(?1,?2,1,?3,?4)", id,
         folder, state, message);
  }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void.
  std::int64_t receipts() {
    auto db = catalog::open_database(store().agent_path);
    EXPECT_TRUE(db);
    return query_int(*db, "SELECT COUNT(*) FROM command_receipts");
  }
  std::string folder_;
};

TEST_F(TriggerScan, RefusalsStoreNothing) {
  struct Refusal {
    ScanRequest request;
    AgentErrorKind kind;
    std::string message;
  };
  // Each row is refused for one reason: an unknown folder, an unknown mode, an empty id, or an id
  // made only of whitespace (a space, a tab and U+3000). An id of only whitespace gets the same
  // message as an empty one.
  const std::vector<Refusal> table = {
      {{"c", "no-such-folder", "scan", "r1"}, AgentErrorKind::NotFound, "unknown folder"},
      {{"c", folder_, "Scan", "r1"}, AgentErrorKind::Other, "unknown refresh mode: Scan"},
      {{"c", folder_, "scan", ""}, AgentErrorKind::Other, "scan request id cannot be empty"},
      {{"c", folder_, "scan", " \t\u3000"}, AgentErrorKind::Other, "scan request id cannot be empty"},
  };
  for (const auto& r : table) {
    auto answer = trigger_scan(scanner(), r.request);
    ASSERT_FALSE(answer) << r.message;
    EXPECT_EQ(answer.error().kind(), r.kind);
    EXPECT_EQ(answer.error().message(), r.message);
  }
  // After all four refusals no receipt row exists and the folder never left idle.
  EXPECT_EQ(receipts(), 0);
  EXPECT_EQ(status(folder_).phase, "idle");
}

TEST_F(TriggerScan, SettledReceiptsAreAnsweredAndQueueNothing) {
  const auto other = publish_pictures("other", 1);
  store_receipt("done-1", folder_, "complete", "completed");
  store_receipt("failed-1", folder_, "failed", "the disk was gone");

  // A settled receipt is answered from its stored state and message whatever the mode word, here
  // "all" and then "scan".
  EXPECT_EQ(*trigger_scan(scanner(), {"c", folder_, "all", "done-1"}), (ScanReceiptAnswer{"done-1", true, "completed"}));
  EXPECT_EQ(*trigger_scan(scanner(), {"c", folder_, "scan", "failed-1"}),
            (ScanReceiptAnswer{"failed-1", false, "the disk was gone"}));
  // The same id given with a different folder is refused, and the message names the folder that
  // owns the id.
  auto elsewhere = trigger_scan(scanner(), {"c", other, "scan", "done-1"});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "scan request done-1 already belongs to folder " + folder_);
  EXPECT_EQ(status(folder_).phase, "idle");
  EXPECT_EQ(status(other).phase, "idle");
  // Both answered requests logged a scan_requested event for folder_ although nothing was queued,
  // and the refusal logged none for the other folder.
  EXPECT_EQ(events("scan_requested", folder_).size(), 2u);
  EXPECT_EQ(events("scan_requested", other).size(), 0u);
}

TEST_F(TriggerScan, RequestIdsAreKeptAsReceived) {
  // The empty mode word is accepted, and the leading spaces of the id are not trimmed.
  const auto answer = trigger_scan(scanner(), {"c", folder_, "", "  r-1"});
  ASSERT_TRUE(answer) << answer.error().full_text();
  EXPECT_EQ(*answer, (ScanReceiptAnswer{"  r-1", true, "queued"}));
  ASSERT_TRUE(finishes(folder_, "done"));
  EXPECT_EQ(receipt_state("  r-1"), "complete:completed");
  // Because the id was stored untrimmed, the trimmed form "r-1" finds no receipt.
  EXPECT_EQ(receipt_state("r-1"), "");
}

}  // namespace
}  // namespace morvane::agent::testing
