/*
 * Drives serve_agent in-process, each run on its own thread through ServeRun, and checks what it
 * prints, which events it logs, what it stores and how it stops. ServeRun passes hooks that
 * capture stdout and stderr into strings, shorten the scheduler period, report the serving details
 * back and carry the stop request. Tests wait for serving and act on the running agent, then call
 * finish, which requests the stop and collects the sequence's result. The destructor does the same
 * for runs a test leaves early.
 */
#include "morvane/agent/program/serve.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "morvane/agent/console/service_client.h"
#include "morvane/agent/events/event_log.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/state/agent_state.h"
#include "morvane/base/files/file_util.h"
#include "program/serve_fixture.h"
#include "support/catalog_rows.h"
#include "support/image_fixtures.h"
#include "support/wait_helpers.h"

namespace morvane::agent {
namespace {

using std::chrono::seconds;

using testing::free_port;
using testing::HeldPort;

// One run of the serve sequence on its own thread, its output captured.
class ServeRun {
 public:
  // The store is moved into the task, and hooks_ and the streams are used by the serve thread, so
  // this object must outlive that thread, which the destructor ensures.
  ServeRun(AgentStore store, std::optional<std::string> listen, std::chrono::milliseconds scheduler_period = seconds(30)) {
    hooks_.out = &out_;
    hooks_.err = &err_;
    hooks_.scheduler_period = scheduler_period;
    // Runs on the serve thread once serving begins; the info is stored under mutex_ and cv_ wakes
    // wait_serving.
    hooks_.on_serving = [this](const ServingInfo& info) {
      std::lock_guard lock(mutex_);
      serving_ = info;
      cv_.notify_all();
    };
    // std::launch::async starts the sequence on a new thread at once instead of deferring it to
    // the first get.
    result_ = std::async(std::launch::async, [this, store = std::move(store), listen = std::move(listen)] {
      return serve_agent(store, listen, false, hooks_);
    });
  }
  // Requests the stop and waits for the thread, which still uses hooks_ and the streams; after
  // finish the future is no longer valid, so nothing is waited for.
  ~ServeRun() {
    hooks_.stop.request();
    if (result_.valid()) result_.wait();
  }

  StopRequest& stop() { return hooks_.stop; }
  // Returns nullopt if the sequence ended without serving or 120 s passed.
  std::optional<ServingInfo> wait_serving() {
    // Asked in short waits: a sequence that ends without serving sends no
    // notice.
    const auto deadline = std::chrono::steady_clock::now() + seconds(120);
    std::unique_lock lock(mutex_);
    while (!serving_ && !ended_early() && std::chrono::steady_clock::now() < deadline) {
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return serving_;
  }
  // get may be called once on the future; each test calls finish at most once per run.
  AgentResult<void> finish() {
    hooks_.stop.request();
    return result_.get();
  }
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  // A zero wait only polls whether serve_agent has already returned.
  bool ended_early() { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  ServeHooks hooks_;
  std::ostringstream out_, err_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<ServingInfo> serving_;
  std::future<AgentResult<void>> result_;
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-serve-test");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
  }
  std::filesystem::path data_dir() const { return tmp_->path() / "data"; }
  AgentStore open_store() {
    auto opened = open_agent_state(data_dir());
    EXPECT_TRUE(opened) << opened.error().full_text();
    return std::move(*opened);
  }
  std::vector<nlohmann::json> events() { return testing::agent_events(data_dir()); }
  std::vector<std::string> event_names() { return testing::agent_event_names(data_dir()); }
  // Reads the listen address stored in agent_meta, to check what a run kept.
  std::string stored_listen() {
    auto db = catalog::open_database(data_dir() / "agent.sqlite");
    EXPECT_TRUE(db);
    return testing::query_text(*db, "SELECT value FROM agent_meta WHERE key = 'listen'");
  }

  std::optional<base::TempDir> tmp_;
};

TEST_F(ServeTest, PublishedFolderIsScannedByTheSchedulerAndAStopEndsInOrder) {
  const auto root = tmp_->path() / "photos";
  std::filesystem::create_directories(root);
  for (int i = 0; i < 3; ++i) {
    const auto px = catalog::fixtures::make_pixels(40, 30, 3, [i](unsigned x, unsigned y, unsigned c) {
      return static_cast<std::uint8_t>((x * 7 + y * 3 + c * 50 + i * 60) & 0xff);
    });
    catalog::fixtures::write_file(root / ("p" + std::to_string(i) + ".jpg"),
                                  catalog::fixtures::jpeg_bytes(40, 30, 3, px));
  }
  const std::uint16_t port = free_port();
  std::optional<ServeRun> run;
  // A 200 ms scheduler period makes the pass that finds the new folder come soon after it is
  // added.
  run.emplace(open_store(), "127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(200));
  const auto serving = run->wait_serving();
  ASSERT_TRUE(serving) << run->err();

  // The three lines, and only them.
  const std::string expected = "agent " + serving->agent_name + " (" + serving->agent_id +
                               ") listening on https://127.0.0.1:" + std::to_string(port) +
                               "\nserver fingerprint: " + serving->fingerprint +
                               "\nmanagement console: " + serving->console_url + "\n";
  // Exactly the three serving lines, built from the reported name, id, fingerprint and console
  // URL.
  EXPECT_EQ(run->out(), expected);
  // The fingerprint is 64 lowercase hex digits; the console URL is on loopback and carries a t
  // query value.
  EXPECT_TRUE(std::regex_match(serving->fingerprint, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(serving->console_url, std::regex(R"(http://127\.0\.0\.1:\d+/\?t=.+)")));

  // Published through the running console, as local-add-folder does.
  auto client = connect_to_service(data_dir(), 50);
  ASSERT_TRUE(client) << client.error().full_text();
  auto added = service_post_json(*client, "/api/folder/add", {{"path", root.string()}});
  ASSERT_TRUE(added) << added.error().full_text();
  // The response gives the new folder's id, used to find its scan operations.
  const std::string folder_id = (*added)["folderId"];

  // Joins the states of every scheduled scan of the folder with commas, or gives an empty string,
  // so "done" means exactly one such scan and that it finished.
  const auto scheduled_scan_state = [&] {
    auto db = catalog::open_database_read_only(data_dir() / "agent.sqlite");
    if (!db) return std::string();
    return testing::query_text(*db,
                               "SELECT COALESCE((SELECT group_concat(state) FROM agent_operation WHERE kind = 'scan' "
                               "AND folder_id = ?1 AND trigger = 'scheduled'), '')",
                               folder_id);
  };
  EXPECT_TRUE(test_support::eventually([&] { return scheduled_scan_state() == "done"; }, seconds(120)))
      << scheduled_scan_state();
  {
    auto catalog = catalog::open_database_read_only(data_dir() / "catalog.sqlite");
    ASSERT_TRUE(catalog);
    // All three photos are catalogued and none is marked missing.
    EXPECT_EQ(testing::query_int(*catalog, "SELECT COUNT(*) FROM files WHERE missing_at IS NULL"), 3);
  }

  ASSERT_TRUE(run->finish());
  EXPECT_EQ(run->err(), "");
  // Resetting destroys the run after its thread has returned, before the event log is read.
  run.reset();
  const auto names = event_names();
  ASSERT_FALSE(names.empty());
  // The first event is the start, which records the OS; the last is the stop, with reason
  // shutdown.
  EXPECT_EQ(names.front(), "agent_starting");
  EXPECT_EQ(names.back(), "agent_stopped");
  EXPECT_EQ(events().back()["fields"], (nlohmann::json{{"reason", "shutdown"}}));
  EXPECT_EQ(events().front()["fields"]["os"], "linux");
  // The console went with the agent.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "management-ui.json"));
}

TEST_F(ServeTest, AStopBeforeServingEndsAtServingAndAGivenListenAddressIsKept) {
  // 192.0.2.10 belongs to no interface here: served on loopback, stored as given.
  const std::uint16_t port = free_port();
  const std::string configured = "192.0.2.10:" + std::to_string(port);
  // One run with the configured address and one with none; the second still logs the loopback
  // warning and keeps the stored address.
  for (const auto& listen : {std::optional<std::string>(configured), std::optional<std::string>()}) {
    ServeRun run(open_store(), listen);
    // Stopped before serving begins, the run still reaches serving, as asserted below, and then
    // ends.
    run.stop().request();  // before serving begins
    const auto serving = run.wait_serving();
    ASSERT_TRUE(serving) << run.err();
    // Either way the agent is served on loopback at the same port.
    EXPECT_EQ(serving->address, "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(run.out().starts_with("agent ")) << run.out();
    EXPECT_NE(run.out().find("listening on https://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
    ASSERT_TRUE(run.finish());
    // After each run the stored address is still the configured one.
    EXPECT_EQ(stored_listen(), configured);
  }
  // Both starts, each: the loopback warning, then the start; then the stop.
  const auto names = event_names();
  EXPECT_EQ(names, (std::vector<std::string>{"listening_on_loopback_only", "agent_starting", "agent_stopped",
                                             "listening_on_loopback_only", "agent_starting", "agent_stopped"}));
  // The first event is the first run's loopback warning, naming the configured address and the
  // cause.
  EXPECT_EQ(events().front()["fields"],
            (nlohmann::json{{"configured", configured},
                            {"cause", "the network address could not be opened; other agents cannot reach this one"}}));
}

TEST_F(ServeTest, StartUpFailuresAreTheSequencesErrors) {
  {
    // A host name where an address is expected fails start-up before anything is printed.
    ServeRun run(open_store(), std::string("localhost:7443"));
    EXPECT_FALSE(run.wait_serving());
    const auto result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "invalid listen address localhost:7443: invalid socket address syntax");
    EXPECT_EQ(run.out(), "");
  }
  {
    // A loopback port another program holds is not test-bound: start-up
    // completes, then binding fails (no port sharing) and the agent ends.
    HeldPort taken;
    ServeRun run(open_store(), "127.0.0.1:" + std::to_string(taken.port()));
    EXPECT_FALSE(run.wait_serving());
    const auto result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().full_text().starts_with("serve the agent on 127.0.0.1:" + std::to_string(taken.port())))
        << result.error().full_text();
    // The console line is printed, so start-up finished before the bind failed.
    EXPECT_NE(run.out().find("management console: "), std::string::npos) << run.out();
    EXPECT_EQ(event_names(), (std::vector<std::string>{"agent_starting", "agent_server_failed"}));
    // The failure event gives only its category, transport.
    EXPECT_EQ(events().back()["fields"], (nlohmann::json{{"category", "transport"}}));
  }
}

}  // namespace
}  // namespace morvane::agent
