/*
 * Tests resume_operations, which reads the stored operation rows at start and decides for each one
 * whether it becomes live again or is closed as superseded. Scans are queued through a ScanQueue.
 * RecordingQueue records every queued scan and calls begin_operation itself, as a scan driver
 * would. That lets the test check that the queued scan joins the operation resume registered
 * rather than creating a second one.
 */
#include "morvane/agent/operations/resume_operations.h"

#include <gtest/gtest.h>

#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

using testing::exec;

// Stands in for the scan driver, which joins the registered operation.
struct RecordingQueue final : ScanQueue {
  explicit RecordingQueue(OperationRegistry& r) : registry(r) {}
  // joined stays true only while every call's begin succeeds and joins an existing operation; the
  // call always reports the scan as queued.
  bool queue_scan(std::string_view folder_id, std::string_view trigger) override {
    queued.emplace_back(folder_id, trigger);
    auto began = registry.begin_operation("scan", std::string(folder_id), trigger, "files");
    joined = joined && began && !began->created;
    return true;
  }
  OperationRegistry& registry;
  std::vector<std::pair<std::string, std::string>> queued;
  bool joined = true;
};

class ResumeOperationsTest : public testing::AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
    // Publishing a folder gives a folder id the store knows; "gone" below is one it does not.
    published_ = publish("/media/a").folder_id;
  }
  void add_row(const std::string& id, const std::string& kind, std::optional<std::string> folder,
               const std::string& state, std::int64_t created_at) {
    auto db = agent_db();
    exec(db,
         "INSERT INTO agent_operation (id, kind, folder_id, trigger, state, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, 't', ?4, ?5, ?5)",
         id, kind, folder, state, created_at);
  }
  std::string published_;
};

// A count of 1 matches the single queued scan, even though the paused journal_replay also becomes
// live.
TEST_F(ResumeOperationsTest, EachInterruptedOrPausedOperationGetsItsOutcome) {
  add_row("scan-interrupted", "scan", published_, "interrupted", 1);
  add_row("scan-gone", "scan", std::string("gone"), "interrupted", 2);
  add_row("replay-paused", "journal_replay", published_, "paused", 3);
  add_row("vault-paused", "vault_sync", std::nullopt, "paused", 4);
  add_row("reconcile-interrupted", "reconcile_targeted", published_, "interrupted", 5);
  add_row("finished", "scan", published_, "done", 6);

  auto registry = make_operation_registry(store(), false);
  RecordingQueue scans(*registry);
  auto count = resume_operations(*registry, scans);
  ASSERT_TRUE(count) << count.error().full_text();
  EXPECT_EQ(*count, 1u);
  ASSERT_EQ(scans.queued.size(), 1u);
  EXPECT_EQ(scans.queued[0], (std::pair<std::string, std::string>(published_, "resumed")));
  EXPECT_TRUE(scans.joined) << "the queued scan joins the resumed operation";

  struct Expect {
    const char* id;
    OperationState state;
    bool live;
  };
  // The interrupted scan on a known folder comes back queued and live, and the paused replay stays
  // paused and live. The unknown-folder scan, the paused vault_sync and the interrupted reconcile
  // are superseded. The done row is untouched.
  const Expect expects[] = {
      {"scan-interrupted", OperationState::Queued, true},
      {"scan-gone", OperationState::Superseded, false},
      {"replay-paused", OperationState::Paused, true},
      {"vault-paused", OperationState::Superseded, false},
      {"reconcile-interrupted", OperationState::Superseded, false},
      {"finished", OperationState::Done, false},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.id);
    auto row = load_operation_rows(store().agent_path, e.id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->state, e.state);
    EXPECT_EQ(registry->is_live(e.id), e.live);
    if (e.state == OperationState::Superseded) {
      EXPECT_EQ((*row)->finished_at, store().now_secs());
    }
  }
  auto resumed = load_operation_rows(store().agent_path, "scan-interrupted");
  EXPECT_EQ((*resumed)->updated_at, store().now_secs());
}

// With no stored rows the count is 0 and no scan is queued.
TEST_F(ResumeOperationsTest, NothingToResumeQueuesNothing) {
  auto registry = make_operation_registry(store(), false);
  RecordingQueue scans(*registry);
  EXPECT_EQ(resume_operations(*registry, scans), 0u);
  EXPECT_TRUE(scans.queued.empty());
}

}  // namespace
}  // namespace morvane::agent
