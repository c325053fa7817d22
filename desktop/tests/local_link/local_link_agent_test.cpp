// The link against the real agent program on a temporary data folder that
// publishes one folder: catalogue reads over Call, long operations whose
// answers need many pieces and whose parameters need two slices, a cancel
// in the middle of a removal, and the connector's sentences for an agent
// that is gone.
#include "morvane/desktop/local_link/local_link.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/database/writer_lock.h"
#include "morvane/desktop/local_link/long_operation.h"
#include "support/fake_desktop.h"
#include "support/running_agent.h"
#include "wait_helpers.h"

namespace morvane::desktop {
namespace {

using Json = nlohmann::json;

// `morvane-agent run` on its own data folder, stopped or killed as a test
// needs, with one published folder.
class LinkedAgent {
 public:
  explicit LinkedAgent(const std::filesystem::path& data_dir) : data_dir_(data_dir) {}
  ~LinkedAgent() { kill(); }

  bool start() {
    auto spawned = base::ChildProcess::spawn(
        {MORVANE_AGENT_PROGRAM,
         {"--data-dir", data_dir_.string(), "run", "--listen",
          "127.0.0.1:" + std::to_string(testing::free_loopback_port())}},
        base::StdinMode::Null);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().message;
      return false;
    }
    child_.emplace(std::move(*spawned));
    return test_support::eventually([&] { return std::filesystem::exists(socket()); }, std::chrono::seconds(120));
  }

  // Publishes `folder` and waits until the agent reports its catalogue source.
  bool publish(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto setup = testing::run_tool(MORVANE_AGENT_PROGRAM, {"--data-dir", data_dir_.string(), "local-setup"});
    const auto answer = Json::parse(setup.out, nullptr, false);
    if (!answer.is_object()) return false;
    agent_id_ = answer.value("agentId", "");
    const auto added = testing::run_tool(MORVANE_AGENT_PROGRAM,
                                         {"--data-dir", data_dir_.string(), "local-add-folder", folder.string()});
    folder_id_ = added.out.substr(0, added.out.find_first_of(" \n"));
    return test_support::eventually(
        [&] {
          const auto folders = local_call("folders", {}, Json::object());
          if (!folders || !folders->is_array()) return false;
          for (const auto& f : *folders) {
            if (f.value("folderId", "") == folder_id_) {
              source_id_ = f.value("sourceId", std::int64_t{0});
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
  }

  // A graceful stop: the agent removes its socket.
  void stop() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    child_->wait();
    child_.reset();
  }
  // SIGKILL: the socket file stays behind with nobody listening.
  void kill() {
    if (!child_) return;
    child_->kill_group(SIGKILL);
    child_->wait();
    child_.reset();
  }

  std::filesystem::path socket() const { return data_dir_ / "controller.sock"; }
  std::filesystem::path catalog() const { return data_dir_ / "catalog.sqlite"; }
  std::vector<LocalFolder> folders() const { return {{agent_id_, folder_id_, "Pictures", "reference", "", "", "", ""}}; }
  std::int64_t source_id() const { return source_id_; }

 private:
  std::filesystem::path data_dir_;
  std::optional<base::ChildProcess> child_;
  std::string agent_id_, folder_id_;
  std::int64_t source_id_ = 0;
};

class LocalLinkAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-link-agent");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    agent_.emplace(tmp_->path() / "agent");
    env_.set("MORVANE_AGENT_SOCKET", agent_->socket().string());
    ASSERT_TRUE(agent_->start());
    ASSERT_TRUE(agent_->publish(tmp_->path() / "pictures"));
  }

  // `count` catalogued files of the published folder that are missing from
  // disk, written under the catalogue's writer lock as the agent's own
  // writers do; answers their ids.
  std::vector<std::int64_t> add_missing_files(int count) {
    auto lock = catalog::open_writer_lock(catalog::writer_lock_path(agent_->catalog()), 0600);
    EXPECT_TRUE(lock);
    auto guard = catalog::lock_writer(*lock);
    EXPECT_TRUE(guard);
    auto db = catalog::open_database(agent_->catalog());
    EXPECT_TRUE(db) << db.error().to_string();
    std::vector<std::int64_t> ids;
    EXPECT_TRUE(db->execute("BEGIN IMMEDIATE"));
    auto insert = db->prepare(
        "INSERT INTO files (owner_id, source_id, rel_path, name, ext, kind, size, mtime_ms, availability, "
        "scanned_at, missing_at) VALUES (0, ?1, ?2, ?2, 'jpg', 'photo', 100, 5000, 'local', 1, 2)");
    EXPECT_TRUE(insert) << insert.error().to_string();
    for (int i = 0; i < count; ++i) {
      insert->reset();
      insert->bind(1, agent_->source_id());
      insert->bind(2, "gone-" + std::to_string(i) + ".jpg");
      EXPECT_TRUE(insert->run());
      ids.push_back(db->last_insert_rowid());
    }
    EXPECT_TRUE(db->execute("COMMIT"));
    return ids;
  }

  std::int64_t count_files() {
    auto db = catalog::open_database_read_only(agent_->catalog());
    EXPECT_TRUE(db);
    auto stmt = db->prepare("SELECT count(*) FROM files");
    EXPECT_TRUE(stmt);
    auto row = stmt->step();
    return row && *row ? stmt->column_int64(0) : -1;
  }

  std::optional<base::TempDir> tmp_;
  std::optional<LinkedAgent> agent_;
  test_support::ScopedEnv env_;
};

TEST_F(LocalLinkAgentTest, CatalogueReadsTravelOverCall) {
  const auto sources = local_call("list_sources", agent_->folders(), Json::object());
  ASSERT_TRUE(sources) << sources.error();
  ASSERT_TRUE(sources->is_array()) << sources->dump();
  ASSERT_EQ(sources->size(), 1u) << sources->dump();

  // The agent's own refusal comes back as its status message, unchanged.
  const auto unknown = local_call("no_such_operation", agent_->folders(), Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown operation: no_such_operation");
}

// 1 MiB + 1 byte of parameters travel as two slices; the answer, several
// times the receive limit, arrives in pieces and is read whole.
TEST_F(LocalLinkAgentTest, LargeParametersAndALargeAnswerCrossTheLink) {
  Json ids = Json::array();
  std::size_t text_size = std::string(R"({"ids":[],"pad":""})").size();
  for (std::int64_t id = 1'000'000; text_size + 8 < kParamsSliceBytes + 1; ++id) {
    ids.push_back(id);
    text_size += std::to_string(id).size() + (ids.size() > 1 ? 1 : 0);
  }
  const Json params{{"ids", ids}, {"pad", std::string(kParamsSliceBytes + 1 - text_size, ' ')}};
  ASSERT_EQ(compact_json(params)->size(), kParamsSliceBytes + 1);

  std::atomic<bool> cancel(false);
  const auto answer = run_local_operation("remove_missing", agent_->folders(), params, cancel, nullptr);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_GT(answer->dump().size(), static_cast<std::size_t>(kLocalReceiveLimit));
  EXPECT_EQ(answer->at("removed"), Json::array());
  ASSERT_EQ(answer->at("skipped").size(), ids.size());
  EXPECT_EQ(answer->at("skipped").back().at("id"), ids.back());
}

// A cancel raised at the first progress report of a removal ends it with
// "cancelled"; whatever the agent removed went in whole batches, and its
// writer lock is free for the next removal, which finishes the work.
TEST_F(LocalLinkAgentTest, CancelDuringARemovalLeavesTheCatalogueWholeAndUnlocked) {
  const auto before = count_files();
  constexpr int kMissing = 3000;  // thirty batches of 100
  const auto ids = add_missing_files(kMissing);
  std::atomic<bool> cancel(false);
  std::vector<Json> progress;
  const auto answer = run_local_operation("remove_missing", agent_->folders(), Json{{"ids", ids}}, cancel,
                                          [&](const Json& p) {
                                            progress.push_back(p);
                                            cancel.store(true);
                                          });
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error(), kOperationCancelled);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].at("job"), "remove_missing");

  // The next removal waits for the writer lock if the cancelled one still
  // holds it, then removes the rest: the cancelled one stopped between
  // batches, after the one it reported.
  const auto rest = local_call("remove_missing", agent_->folders(), Json{{"ids", ids}});
  ASSERT_TRUE(rest) << rest.error();
  const auto left = rest->at("removed").size();
  EXPECT_LT(left, static_cast<std::size_t>(kMissing));
  EXPECT_EQ(left % 100, 0u) << left;
  EXPECT_EQ(count_files(), before);
}

// The connector after the agent has gone: stopped, it took its socket
// along; killed, the socket stays and refuses.
TEST_F(LocalLinkAgentTest, AnAgentThatIsGoneIsReportedAsSuch) {
  agent_->kill();
  ASSERT_TRUE(std::filesystem::exists(agent_->socket()));
  auto answer = local_call("folders", {}, Json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "the agent on this computer does not answer (" + agent_->socket().string() + ": Connection refused)");

  // The next start replaces the stale socket; a stop removes it.
  ASSERT_TRUE(agent_->start());
  EXPECT_TRUE(test_support::eventually([] { return local_call("folders", {}, Json::object()).has_value(); }));
  agent_->stop();
  answer = local_call("folders", {}, Json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kAgentNotRunning);
}

// The request of the test below, made by this very program started again
// as another user: not a test of its own, and disabled so that only that
// test runs it.
TEST(DISABLED_LocalLinkForeignCaller, SendsTheRequestItIsGiven) {
  const auto env = [](const char* name) { return std::string(std::getenv(name) ? std::getenv(name) : ""); };
  const auto folder = Json::parse(env("MORVANE_PROBE_FOLDER"));
  const std::vector<LocalFolder> folders{
      {folder.at(0), folder.at(1), "Pictures", "reference", "", "", "", ""}};
  const auto answer = local_call(env("MORVANE_PROBE_OPERATION"), folders, Json::parse(env("MORVANE_PROBE_PARAMS")));
  std::printf("probe %s\n", answer ? ("answer: " + answer->dump()).c_str() : ("error: " + answer.error()).c_str());
}

// A desktop of another user: the agent's 0700 data folder hides the socket;
// with folder and socket widened by hand, the agent's peer check refuses the
// connection, and the removal asked for never runs.
TEST_F(LocalLinkAgentTest, AnotherUserIsRefusedAndNothingRuns) {
  const auto before = count_files();
  const auto ids = add_missing_files(3);
  const auto probe = [&] {
    const auto program = std::filesystem::read_symlink("/proc/self/exe");
    const auto run = testing::run_tool(
        "setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env",
                    "MORVANE_AGENT_SOCKET=" + agent_->socket().string(), "MORVANE_PROBE_OPERATION=remove_missing",
                    "MORVANE_PROBE_FOLDER=" + Json{agent_->folders()[0].agent_uuid,
                                                   agent_->folders()[0].remote_folder_uuid}.dump(),
                    "MORVANE_PROBE_PARAMS=" + Json{{"ids", ids}}.dump(), program.string(),
                    "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_LocalLinkForeignCaller.*"});
    const auto at = run.out.find("probe ");
    return at == std::string::npos ? run.out + run.err : run.out.substr(at, run.out.find('\n', at) - at);
  };
  EXPECT_EQ(probe(), "probe error: " + std::string(kAgentNotRunning));

  for (const auto& [path, mode] : {std::pair{tmp_->path(), 0755}, {agent_->socket().parent_path(), 0755},
                                   {agent_->socket(), 0666}}) {
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
  }
  const auto refused = probe();
  EXPECT_TRUE(refused.starts_with("probe error: ")) << refused;
  EXPECT_EQ(refused.find("the agent on this computer"), std::string::npos) << refused;
  EXPECT_EQ(count_files(), before + 3);

  // The owner's own request still runs.
  const auto removed = local_call("remove_missing", agent_->folders(), Json{{"ids", ids}});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->at("removed").size(), 3u);
}

}  // namespace
}  // namespace morvane::desktop
