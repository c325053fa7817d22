// The agent program as a user runs it: `run` in one process, the client
// commands from another, signals from outside.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "morvane/agent/events/event_log.h"
#include "morvane/agent/state/agent_state.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"
#include "morvane/catalog/database/database.h"
#include "program/serve_fixture.h"
#include "support/catalog_rows.h"
#include "support/image_fixtures.h"
#include "support/child_output.h"
#include "support/wait_helpers.h"

namespace morvane::agent {
namespace {

using std::chrono::seconds;

using testing::free_port;

// A running `morvane-agent run` whose output is collected as it comes.
class AgentProcess {
 public:
  AgentProcess(const std::filesystem::path& data_dir, std::uint16_t port) {
    auto spawned = base::ChildProcess::spawn(
        {MORVANE_AGENT_PROGRAM, {"--data-dir", data_dir.string(), "run", "--listen", "127.0.0.1:" + std::to_string(port)}},
        base::StdinMode::Null);
    EXPECT_TRUE(spawned) << spawned.error().message;
    if (spawned) child_.emplace(std::move(*spawned));
  }

  bool started() const { return child_.has_value(); }
  pid_t pid() const { return child_->pid(); }
  std::string out() {
    drain();
    return output_.out();
  }
  std::string err() {
    drain();
    return output_.err();
  }
  // Serving: the three lines are printed just before the listener binds.
  bool wait_serving() {
    return test_support::eventually([&] { return out().find("management console: ") != std::string::npos; },
                                    seconds(120));
  }
  // Sends a signal to the agent alone (not to the tools it runs).
  void signal(int signo) { ::kill(child_->pid(), signo); }
  std::uint32_t wait() {
    const auto code = child_->wait();
    drain();
    return code;
  }

 private:
  void drain() {
    if (child_) output_.drain(*child_);
  }

  std::optional<base::ChildProcess> child_;
  test_support::ChildOutput output_;
};

class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-agent-program");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
  }
  std::filesystem::path data_dir() const { return tmp_->path() / "data"; }

  // `count` small distinct JPEGs in a new folder.
  std::filesystem::path make_photos(const std::string& name, int count) {
    const auto root = tmp_->path() / name;
    std::filesystem::create_directories(root);
    for (int i = 0; i < count; ++i) {
      const auto px = catalog::fixtures::make_pixels(64, 48, 3, [i](unsigned x, unsigned y, unsigned c) {
        return static_cast<std::uint8_t>((x * (i % 7 + 1) + y * (i / 7 + 2) + c * 60 + i * 13) & 0xff);
      });
      catalog::fixtures::write_file(root / ("img" + std::to_string(i) + ".jpg"),
                                    catalog::fixtures::jpeg_bytes(64, 48, 3, px));
    }
    return root;
  }

  // `morvane-agent --data-dir D local-add-folder PATH` from another
  // process, with a relative path: the client makes it absolute against
  // its own working directory.
  std::string add_folder(const std::filesystem::path& root) {
    const auto relative = std::filesystem::relative(root, std::filesystem::current_path());
    auto run = base::run_process(
        {MORVANE_AGENT_PROGRAM, {"--data-dir", data_dir().string(), "local-add-folder", relative.string()}},
        std::nullopt, {.time_limit = seconds(120), .should_stop = {}, .poll_interval = std::chrono::milliseconds(20)});
    EXPECT_TRUE(run) << run.error().message;
    if (!run) return {};
    EXPECT_EQ(run->exit_code, 0u) << run->err;
    EXPECT_EQ(run->err, "");
    std::string id = run->out;
    EXPECT_TRUE(id.ends_with('\n')) << id;
    if (!id.empty()) id.pop_back();
    return id;
  }

  // Every scan operation of the folder as "trigger:state", oldest first.
  std::string scans_of(const std::string& folder_id) {
    auto db = catalog::open_database_read_only(data_dir() / "agent.sqlite");
    if (!db) return {};
    return testing::query_text(*db,
                               "SELECT COALESCE((SELECT group_concat(trigger || ':' || state, ',') FROM "
                               "(SELECT trigger, state FROM agent_operation WHERE kind = 'scan' AND folder_id = ?1 "
                               "ORDER BY created_at, rowid)), '')",
                               folder_id);
  }
  std::int64_t catalog_files() {
    auto db = catalog::open_database_read_only(data_dir() / "catalog.sqlite");
    return db ? testing::query_int(*db, "SELECT COUNT(*) FROM files") : 0;
  }
  std::string integrity(const std::string& file) {
    auto db = catalog::open_database_read_only(data_dir() / file);
    EXPECT_TRUE(db);
    return db ? testing::query_text(*db, "PRAGMA integrity_check") : std::string();
  }
  std::vector<std::string> event_names() { return testing::agent_event_names(data_dir()); }

  std::optional<base::TempDir> tmp_;
};

TEST_F(AgentRunTest, AFolderAddedFromAnotherProcessIsScannedOnTheNextPassAndSigtermStopsInOrder) {
  const auto root = make_photos("album", 3);
  AgentProcess agent(data_dir(), free_port());
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  EXPECT_EQ(agent.err(), "");

  const std::string folder_id = add_folder(root);
  ASSERT_FALSE(folder_id.empty());
  // The first pass ran before the folder existed; the next one, at most
  // 30 s later, finds it never scanned and so due.
  EXPECT_TRUE(test_support::eventually([&] { return scans_of(folder_id) == "scheduled:done"; }, seconds(120)))
      << scans_of(folder_id);

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0u) << agent.err();
  EXPECT_EQ(agent.err(), "");
  const auto names = event_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "agent_stopped");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "management-ui.json"));
}

TEST_F(AgentRunTest, ASignalBeforeServingKeepsItsDefaultAction) {
  // Start-up waits on the catalogue's writer, which this test holds, so the
  // signal surely comes before serving begins, wherever start-up stands.
  auto store = open_agent_state(data_dir());
  ASSERT_TRUE(store) << store.error().full_text();
  auto held = lock_catalog_writer(*store);
  ASSERT_TRUE(held) << held.error().full_text();
  AgentProcess agent(data_dir(), free_port());
  ASSERT_TRUE(agent.started());
  agent.signal(SIGTERM);
  held->release();
  EXPECT_EQ(agent.wait(), 128u + SIGTERM);
  EXPECT_EQ(agent.out().find("listening on"), std::string::npos) << agent.out();
  EXPECT_TRUE(event_names().empty());
}

TEST_F(AgentRunTest, AScanCutShortByKillIsResumedAtTheNextStartAndTheDatabasesStaySound) {
  constexpr int kPhotos = 400;
  const auto root = make_photos("big", kPhotos);
  const std::uint16_t port = free_port();
  std::string folder_id;
  std::string before_kill;
  {
    AgentProcess agent(data_dir(), port);
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    folder_id = add_folder(root);
    ASSERT_FALSE(folder_id.empty());
    // Once the scan has written its first rows, holding the catalogue's
    // writer keeps it in the middle of its work until the kill.
    ASSERT_TRUE(test_support::eventually([&] { return catalog_files() > 0; }, seconds(120),
                                         std::chrono::milliseconds(5)));
    auto locks = make_agent_store(data_dir());
    ASSERT_TRUE(locks);
    auto held = lock_catalog_writer(*locks);
    ASSERT_TRUE(held);
    // The record says queued until its first progress note, then running.
    before_kill = scans_of(folder_id);
    ASSERT_TRUE(before_kill == "scheduled:queued" || before_kill == "scheduled:running") << before_kill;
    agent.signal(SIGKILL);
    EXPECT_EQ(agent.wait(), 128u + SIGKILL);
  }
  EXPECT_EQ(scans_of(folder_id), before_kill);


  {
    AgentProcess agent(data_dir(), port);
    ASSERT_TRUE(agent.started());
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    // Marked interrupted at start and queued again under the same record.
    EXPECT_TRUE(test_support::eventually([&] { return scans_of(folder_id) == "scheduled:done"; }, seconds(300)))
        << scans_of(folder_id);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0u) << agent.err();
  }
  const auto names = event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "operations_resumed"), names.end());
  EXPECT_EQ(integrity("catalog.sqlite"), "ok");
  EXPECT_EQ(integrity("agent.sqlite"), "ok");
  auto catalog = catalog::open_database_read_only(data_dir() / "catalog.sqlite");
  ASSERT_TRUE(catalog);
  EXPECT_EQ(testing::query_int(*catalog, "SELECT COUNT(*) FROM files WHERE missing_at IS NULL"), kPhotos);
}

}  // namespace
}  // namespace morvane::agent
