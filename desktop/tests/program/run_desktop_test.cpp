/*
 * Runs run_desktop inside the test process on its own thread, so each test can inspect the hooks,
 * output and exit code directly rather than through a child process. InProcessDesktop supplies the
 * hooks. The set-up hook counts calls and keeps the AppHandle pointer. The dispatch hook answers
 * "quick" at once, ends the program on "quit", and hands each "slow" call to the blocking
 * executor. There, the call waits on a shared mutex and condition variable until release_slow.
 * Tests reach the bridge through Page, which is built from the first stdout line, and read event
 * streams with EventReader.
 */
#include "morvane/desktop/program/run_desktop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/desktop/program/data_folder.h"
#include "support/bridge_client.h"
#include "support/wait_helpers.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using morvane::test_support::eventually;
using testing::EventReader;
using testing::Page;

// The program run in this process on a thread of its own, with commands
// that record what happened: "quick" answers at once; "slow" is a task
// that answers once the test lets it; "quit" ends the program.
class InProcessDesktop {
 public:
  // Starts run_desktop on a thread at once; an optional setup function runs inside the counting
  // set-up hook, and its result decides the start.
  explicit InProcessDesktop(fs::path data_dir,
                            std::function<std::expected<void, std::string>(AppHandle&)> setup = nullptr)
      : data_dir_(std::move(data_dir)) {
    DesktopHooks hooks;
    // Keeps the app pointer so the destructor can ask an unfinished run to exit.
    hooks.setup = [this, setup](AppHandle& app) -> std::expected<void, std::string> {
      ++setups;
      app_ = &app;
      if (setup) return setup(app);
      return {};
    };
    hooks.on_exit = [this](AppHandle&) { ++exits; };
    // Returns false for names it does not know, true once a call is answered or handed to a task.
    hooks.dispatch = [this](AppHandle& app, Invoke& invoke) {
      if (invoke.name == "quick") {
        invoke.answer.resolve("\"quick\"");
      } else if (invoke.name == "quit") {
        app.request_exit();
        invoke.answer.resolve("null");
      } else if (invoke.name == "slow") {
        // The invoke is moved into a shared_ptr, so the posted task owns the call after dispatch
        // returns and can answer it later.
        auto call = std::make_shared<Invoke>(std::move(invoke));
        app.executor().blocking().post([this, call] {
          {
            std::unique_lock lock(mutex_);
            // Counts this task as blocked and wakes wait_slow, then waits until release_slow.
            ++slow_waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return slow_released_; });
          }
          call->answer.resolve("\"slow\"");
        });
      } else {
        return false;
      }
      return true;
    };
    DesktopOutput output{.out = [this](std::string_view line) { say(out_, line); },
                         .err = [this](std::string_view line) { say(err_, line); }};
    // exit_process is false, so run_desktop returns its code instead of ending the test process.
    DesktopOptions options{.no_window = true, .data_dir = data_dir_, .resource_dir = {}, .exit_process = false};
    // code_ holds -1 until run_desktop returns.
    thread_ = std::thread([this, options, hooks, output] { code_ = run_desktop(options, hooks, output); });
  }
  ~InProcessDesktop() {
    // Releasing first lets any slow task still blocked finish.
    release_slow();
    if (thread_.joinable()) {
      // Exit is requested only when the set-up has run (app_ set) and run_desktop has not yet
      // returned.
      if (AppHandle* app = app_.load(); app != nullptr && code_ < 0) app->request_exit();
      thread_.join();
    }
  }

  // The page's view of the bridge, once the address line is out.
  std::optional<Page> page() {
    // Waits for the first stdout line; when none comes, or it is not the address line, there is no
    // page.
    if (!eventually([&] { return !lines(out_).empty(); })) return std::nullopt;
    const std::string line = lines(out_).front();
    if (!line.starts_with(kAddressPrefix)) return std::nullopt;
    return Page::from_address(line.substr(kAddressPrefix.size()));
  }
  int wait_for_end() {
    thread_.join();
    return code_;
  }
  // Returns a copy taken under the mutex, since the run thread appends to the same vectors.
  std::vector<std::string> lines(const std::vector<std::string>& which) {
    std::lock_guard lock(mutex_);
    return which;
  }
  std::vector<std::string> err_lines() { return lines(err_); }
  std::vector<std::string> out_lines() { return lines(out_); }
  bool wait_slow(int count) {
    std::unique_lock lock(mutex_);
    // Waits up to 30 seconds for exactly count tasks to be blocked.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return slow_waiting_ == count; });
  }
  void release_slow() {
    std::lock_guard lock(mutex_);
    slow_released_ = true;
    changed_.notify_all();
  }

  // Atomic because the hooks update them on the run thread while tests read them.
  std::atomic<int> setups{0};
  std::atomic<int> exits{0};

 private:
  void say(std::vector<std::string>& to, std::string_view line) {
    std::lock_guard lock(mutex_);
    to.emplace_back(line);
  }

  fs::path data_dir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
  int slow_waiting_ = 0;
  bool slow_released_ = false;
  std::atomic<AppHandle*> app_{nullptr};
  std::atomic<int> code_{-1};
  std::thread thread_;
};

class RunDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("run-desktop");
    ASSERT_TRUE(dir) << dir.error();
    tmp_.emplace(std::move(*dir));
    root_ = tmp_->path();
  }
  std::optional<base::TempDir> tmp_;
  fs::path root_;
};

// Four open streams and 16 blocked slow calls must not keep a quick call from being answered.
TEST_F(RunDesktopTest, ASyncCommandAnswersWhileTasksAndStreamsAreOpen) {
  InProcessDesktop desktop(root_ / "data");
  const auto page = desktop.page();
  ASSERT_TRUE(page);

  std::vector<std::unique_ptr<EventReader>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(std::make_unique<EventReader>(*page));
    ASSERT_TRUE(streams.back()->read_until(": open"));
  }
  std::vector<std::thread> callers;
  std::atomic<int> slow_answered{0};
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      const auto answer = page->invoke("slow");
      if (answer.status == 200 && answer.body == "\"slow\"") ++slow_answered;
    });
  }
  // All 16 slow calls have reached a task and are blocked there.
  ASSERT_TRUE(desktop.wait_slow(16));

  const auto quick = page->invoke("quick");
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "\"quick\"");
  // No slow call has been answered before the release.
  EXPECT_EQ(slow_answered.load(), 0);

  desktop.release_slow();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(slow_answered.load(), 16);
  EXPECT_EQ(page->invoke("quit").body, "null");
  EXPECT_EQ(desktop.wait_for_end(), 0);
}

// Each way out, alone or followed by a signal, must end with code 0, one set-up, one exit hook and
// closed streams.
TEST_F(RunDesktopTest, EachWayOutRunsTheExitHookOnceAndEndsTheStreams) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;  // "quit", "SIGTERM", "SIGINT"
  } cases[] = {
      {"quit_app", {"quit"}},
      {"SIGTERM", {"SIGTERM"}},
      {"SIGINT", {"SIGINT"}},
      {"quit, then a signal while closing", {"quit", "SIGTERM"}},
      {"two signals", {"SIGINT", "SIGTERM"}},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A separate data folder per case, numbered data0, data1 and so on.
    InProcessDesktop desktop(root_ / ("data" + std::to_string(run++)));
    const auto page = desktop.page();
    ASSERT_TRUE(page);
    EventReader stream(*page);
    ASSERT_TRUE(stream.read_until(": open"));
    // Signals go to this test process itself, where run_desktop receives them.
    for (const auto& step : c.steps) {
      if (step == "quit") {
        EXPECT_EQ(page->invoke("quit").body, "null");
      } else {
        ::kill(::getpid(), step == "SIGINT" ? SIGINT : SIGTERM);
      }
    }
    EXPECT_EQ(desktop.wait_for_end(), 0);
    EXPECT_EQ(desktop.setups.load(), 1);
    EXPECT_EQ(desktop.exits.load(), 1);
    EXPECT_TRUE(stream.read_to_end());
    // Status 0 means no answer came back at all.
    EXPECT_EQ(page->invoke("quick").status, 0) << "nothing answers after the exit";
  }
}

// On quit, calls still waiting on tasks are answered with 503 and a closing message.
TEST_F(RunDesktopTest, CallsWaitingOnTasksAreAnsweredWhenTheProgramCloses) {
  InProcessDesktop desktop(root_ / "data");
  const auto page = desktop.page();
  ASSERT_TRUE(page);
  std::vector<std::thread> callers;
  std::atomic<int> closing{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      const auto answer = page->invoke("slow");
      if (answer.status == 503 && answer.body == "Morvane is closing.\n") ++closing;
    });
  }
  ASSERT_TRUE(desktop.wait_slow(2));
  EXPECT_EQ(page->invoke("quit").body, "null");
  // The tasks still wait, yet their callers have their answer.
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(closing.load(), 2);
  // The tasks are released only after their callers have been answered, so the run can then
  // finish.
  desktop.release_slow();
  EXPECT_EQ(desktop.wait_for_end(), 0);
}

// A failing set-up hook ends the run with code 1 and one error line, and the exit hook never runs.
TEST_F(RunDesktopTest, AFailingSetupHookEndsTheStart) {
  InProcessDesktop desktop(root_ / "data", [](AppHandle&) -> std::expected<void, std::string> {
    return std::unexpected("the library cannot be opened");
  });
  EXPECT_EQ(desktop.wait_for_end(), 1);
  EXPECT_EQ(desktop.err_lines(), std::vector<std::string>{"Failed to setup app: the library cannot be opened"});
  EXPECT_EQ(desktop.exits.load(), 0);
  // The address went out before the hook, but no command is ever answered.
  const auto page = desktop.page();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->invoke("quick").status, 0);
}

TEST_F(RunDesktopTest, AHeldDataFolderStopsTheStartBeforeAnythingElse) {
  const fs::path data = root_ / "a" / "b";
  // The folder exists and the test holds its lock before the run starts.
  ASSERT_TRUE(make_data_folder(data));
  auto held = DataFolderLock::acquire(data);
  ASSERT_TRUE(held);

  InProcessDesktop desktop(data);
  EXPECT_EQ(desktop.wait_for_end(), 1);
  EXPECT_EQ(desktop.err_lines(), std::vector<std::string>{std::string(kAlreadyRunningText)});
  EXPECT_TRUE(desktop.out_lines().empty());
  EXPECT_EQ(desktop.setups.load(), 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(data)) names.push_back(entry.path().filename().string());
  // The lock file is the only entry: the run created nothing else in the folder.
  EXPECT_EQ(names, std::vector<std::string>{std::string(kDataFolderLockFile)});
}

// Every level the run creates, from root_/new down to data, must end with mode 0700.
TEST_F(RunDesktopTest, TheDataFolderAndEveryLevelMadeForItArePrivate) {
  const fs::path data = root_ / "new" / "deeper" / "data";
  {
    InProcessDesktop desktop(data);
    const auto page = desktop.page();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->invoke("quit").body, "null");
    EXPECT_EQ(desktop.wait_for_end(), 0);
  }
  for (const fs::path& level : {root_ / "new", root_ / "new" / "deeper", data}) {
    struct stat st {};
    ASSERT_EQ(::stat(level.c_str(), &st), 0) << level;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << level;
  }
  // The lock lets the next start in once the first has ended.
  EXPECT_TRUE(DataFolderLock::acquire(data));
}

}  // namespace
}  // namespace morvane::desktop
