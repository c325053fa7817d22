// GetState over real agent and catalogue databases, with the scanner's live
// phases for the scan state.
#include "morvane/agent/control/get_state.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "control/served_console_fixture.h"
#include "morvane/agent/scan/scan_activity.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/settings/processing_switches.h"
#include "morvane/base/executor/executor.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;
using testing::exec;

// Tests get_state_body directly, and once over the live listener. The fixture builds a
// ScannerState on its own two-thread executor and installs a Scanner over it as service().scanner.
// Tests then set each folder's scan phase by writing statuses under statuses_mutex. The default
// bin path is fixed so it can be checked in the answer. Expectations are compared with the host's
// gethostname and uname values, and with the catalogue's sync_versions and schema_migrations rows.
class GetStateTest : public testing::ServedConsoleTest {
 protected:
  void SetUp() override {
    ServedConsoleTest::SetUp();
    scanner_state_ = std::make_shared<ScannerState>(store(), nullptr, executor_);
    service().scanner = std::make_shared<const Scanner>(scanner_state_);
    service().default_bin_path = "/home/someone/.local/share/Trash";
  }
  void TearDown() override {
    ServedConsoleTest::TearDown();
    executor_.shutdown();
  }

  void set_phase(const std::string& folder, const std::string& phase) {
    // Replaces the folder's status under the same mutex the scanner's readers take.
    std::lock_guard lock(scanner_state_->statuses_mutex);
    scanner_state_->statuses.insert_or_assign(folder, scan_status(folder, phase));
  }
  std::expected<pb::AgentState, grpc::Status> get_state() {
    return get_state_body(service(), desk_call(), from_desk<pb::StateRequest>());
  }

  base::Executor executor_{base::steady_clock(), 2};
  std::shared_ptr<ScannerState> scanner_state_;
};

TEST_F(GetStateTest, EveryFieldComesFromTheStoreTheScannerAndTheComputer) {
  const auto b = publish("/photos/b", "b-folder");
  const auto a = publish("/photos/a", "a-folder");
  // a is published after b; a is done and b is queued, so the answered scan state is b's "queued".
  set_phase(a.folder_id, "done");
  set_phase(b.folder_id, "queued");
  // A negative bytes_received in the store is answered as 0.
  agent_sql("UPDATE consoles SET bytes_sent = 7000, bytes_received = -3 WHERE console_id = 'desk'");
  // Setting bin_path makes the answer report the bin kind "custom".
  const std::pair<std::string_view, std::string_view> meta[] = {{"thumbnail_format", "jpeg"},
                                                                {"thumbnail_quality", "55"},
                                                                {"bin_path", "/srv/bin"},
                                                                {"stage_path", "/srv/stage"}};
  ASSERT_TRUE(save_meta_values(store(), meta));
  ASSERT_TRUE(save_processing_settings(store(), ProcessingSettings{.processing_paused = true,
                                                                   .dino_enabled = false,
                                                                   .timing_logs = true,
                                                                   .fast_mode = true,
                                                                   .change_tracking = false}));

  auto state = get_state();
  ASSERT_TRUE(state) << state.error().error_message();
  EXPECT_EQ(state->agent_id(), agent_id_);
  EXPECT_EQ(state->name(), "agent");
  std::array<char, 256> host{};
  // Passing size - 1 keeps the last byte zero, so the name stays terminated even if gethostname
  // truncates it.
  ASSERT_EQ(gethostname(host.data(), host.size() - 1), 0);
  EXPECT_EQ(state->hostname(), host.data());
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(state->architecture(), names.machine);
  EXPECT_EQ(state->os(), "linux");
  EXPECT_EQ(state->agent_version(), "1.1.5");
  ASSERT_TRUE(state->has_protocol());
  EXPECT_EQ(state->protocol().min(), 6u);
  EXPECT_EQ(state->protocol().max(), 6u);
  EXPECT_EQ(state->folder_count(), 2u);
  EXPECT_EQ(state->scan_state(), "queued");
  EXPECT_EQ(state->bytes_sent_lifetime(), 7000u);
  EXPECT_EQ(state->bytes_received_lifetime(), 0u);
  EXPECT_EQ(state->thumbnail_format(), "jpeg");
  EXPECT_EQ(state->thumbnail_quality(), 55u);
  EXPECT_TRUE(state->paused());
  EXPECT_FALSE(state->dino_enabled());
  EXPECT_TRUE(state->timing_logs());
  EXPECT_TRUE(state->fast_mode());
  EXPECT_FALSE(state->change_tracking());
  ASSERT_TRUE(state->has_bin_folders());
  EXPECT_EQ(state->bin_folders().bin_kind(), "custom");
  EXPECT_EQ(state->bin_folders().bin_path(), "/srv/bin");
  EXPECT_EQ(state->bin_folders().bin_default_path(), "/home/someone/.local/share/Trash");
  EXPECT_EQ(state->bin_folders().stage_path(), "/srv/stage");
  EXPECT_EQ(state->database_version(), "catalog 10 · sync 4 · agent 4");

  auto catalog = catalog_db();
  EXPECT_EQ(state->data_version(),
            static_cast<std::uint64_t>(testing::query_int(catalog, "SELECT MAX(version) FROM sync_versions")));
  EXPECT_GT(state->data_version(), 0u);
  // Tables must be answered in the order group_concat reads the rows, each as name:version:count.
  const std::string stored_tables = testing::query_text(
      catalog, "SELECT group_concat(table_name || ':' || version || ':' || row_count, ' ') FROM sync_versions");
  std::string answered_tables;
  for (const pb::TableState& table : state->tables()) {
    if (!answered_tables.empty()) answered_tables += ' ';
    answered_tables += table.table() + ':' + std::to_string(table.version()) + ':' + std::to_string(table.row_count());
  }
  EXPECT_EQ(answered_tables, stored_tables);
}

TEST_F(GetStateTest, TheScanStateIsTheFirstFolderWithAScanQueuedOrRunning) {
  struct Case {
    std::vector<std::string> phases;  // of folders f0, f1, ... in id order
    std::string scan_state;
  };
  // The number of phases never shrinks from one case to the next, so folders are only ever added
  // and folder_count matches each case. The first folder in id order whose phase is queued or
  // active wins; done, idle, cancelled and failed are skipped.
  const Case cases[] = {
      {{}, "idle"},
      {{"done", "queued"}, "queued"},
      {{"done", "idle"}, "idle"},
      {{"hashing", "queued"}, "hashing"},
      {{"cancelled", "failed", "preparing"}, "preparing"},
      {{"idle", "idle", "idle"}, "idle"},
  };
  std::size_t published = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scan_state + " of " + std::to_string(c.phases.size()));
    // Only the folders a case newly needs are published; earlier ones stay.
    for (; published < c.phases.size(); ++published) {
      publish("/photos/" + std::to_string(published), "f" + std::to_string(published));
    }
    {
      std::lock_guard lock(scanner_state_->statuses_mutex);
      // Statuses are cleared so a previous case's phases don't carry over.
      scanner_state_->statuses.clear();
    }
    for (std::size_t i = 0; i < c.phases.size(); ++i) set_phase("f" + std::to_string(i), c.phases[i]);
    auto state = get_state();
    ASSERT_TRUE(state) << state.error().error_message();
    EXPECT_EQ(state->folder_count(), c.phases.size());
    EXPECT_EQ(state->scan_state(), c.scan_state);
    auto running = scans_running(store(), *service().scanner);
    ASSERT_TRUE(running) << running.error().full_text();
    // scans_running is true exactly when the answered scan state is not "idle".
    EXPECT_EQ(*running, c.scan_state != "idle");
  }
}

TEST_F(GetStateTest, MigrationSummariesAndAnEmptyCatalogue) {
  {
    auto catalog = catalog_db();
    // Every migration gets the same applied time, and sync_versions is emptied, so each case
    // answers data version 0 and no tables.
    exec(catalog, "UPDATE schema_migrations SET applied_at = 300");
    exec(catalog, "DELETE FROM sync_versions");
    auto agent = agent_db();
    exec(agent, "UPDATE schema_migrations SET applied_at = 300");
  }
  struct Case {
    std::string catalog_sql;
    std::string agent_sql;
    std::string version;
    std::string migration;
  };
  const Case cases[] = {
      // Equal times: the catalogue's newest (by number on a tie) wins.
      {"", "", "catalog 10 · sync 4 · agent 4", "10_track_filesystem_changes.sql"},
      {"", "UPDATE schema_migrations SET applied_at = 301 WHERE filename = '4_create_vault.sql'",
       "catalog 10 · sync 4 · agent 4", "4_create_vault.sql"},
      {"DELETE FROM schema_migrations WHERE filename IN ('2_create_sync_versions_and_triggers.sql', "
       "'3_stamp_created_versions.sql', '4_create_vault_index.sql')",
       "", "catalog 10 · sync 0 · agent 4", "4_create_vault.sql"},
      // A file of no list is left out of the text but may be the newest.
      {"INSERT INTO schema_migrations (filename, applied_at) VALUES ('99_local_patch.sql', 400)", "",
       "catalog 10 · sync 0 · agent 4", "99_local_patch.sql"},
  };
  // Changes accumulate across cases: the sync migrations deleted in the third case are still
  // missing in the fourth.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.migration);
    auto catalog = catalog_db();
    if (!c.catalog_sql.empty()) exec(catalog, c.catalog_sql);
    auto agent = agent_db();
    if (!c.agent_sql.empty()) exec(agent, c.agent_sql);
    auto state = get_state();
    ASSERT_TRUE(state) << state.error().error_message();
    EXPECT_EQ(state->database_version(), c.version);
    EXPECT_EQ(state->database_migration(), c.migration);
    EXPECT_EQ(state->data_version(), 0u);
    EXPECT_EQ(state->tables_size(), 0);
  }
}

TEST_F(GetStateTest, AMissingNameFailsTheWholeAnswer) {
  agent_sql("DELETE FROM agent_meta WHERE key = 'name'");
  auto state = get_state();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().error_code(), grpc::StatusCode::INTERNAL);
  // A missing name fails the whole answer with INTERNAL rather than leaving that field empty.
  EXPECT_EQ(state.error().error_message(), "agent is not initialized (missing name); run init");
}

TEST_F(GetStateTest, AnswersOverTheListenerWithTheCallersOwnCounters) {
  serve();
  pb::StateRequest request;
  // A known data version far above the current one still gets a full state back.
  request.set_known_data_version(1'000'000);
  auto state = call_live<pb::AgentState>("GetState", request);
  ASSERT_TRUE(state) << state.error().error_message();
  EXPECT_EQ(state->agent_id(), agent_id_);
  // These counters are the calling console's own lifetime totals as the served fixture stores
  // them.
  EXPECT_EQ(state->bytes_sent_lifetime(), 4096u);
  EXPECT_EQ(state->bytes_received_lifetime(), 1024u);
  EXPECT_EQ(state->database_version(), "catalog 10 · sync 4 · agent 4");
  EXPECT_EQ(state->bin_folders().bin_kind(), "custom");
}

}  // namespace
}  // namespace morvane::agent
