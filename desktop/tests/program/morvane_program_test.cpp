// The `morvane` program itself, started as a process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"
#include "support/fake_desktop.h"
#include "support/running_morvane.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::EventReader;
using testing::RunningMorvane;

// Each test gets a fresh temporary folder; the TempDir is held in an optional so SetUp can fill it
// only after create() succeeds, and it lives until the test ends.
class MorvaneProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("morvane-program");
    ASSERT_TRUE(dir) << dir.error();
    tmp_.emplace(std::move(*dir));
    root_ = tmp_->path();
  }
  std::optional<base::TempDir> tmp_;
  fs::path root_;
};

// Two processes on one data folder: the second must stop at once, while the first keeps serving.
TEST_F(MorvaneProgramTest, ASecondStartOnOneDataFolderStopsWhileTheFirstAnswers) {
  const fs::path data = root_ / "data";
  auto first = RunningMorvane::start({"--no-window", "--data-dir", data.native()});
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->page()) << first->first_line();

  // The 60-second limit keeps a second start that does not stop from hanging the test.
  base::RunControl control;
  control.time_limit = std::chrono::seconds(60);
  auto second = base::run_process({testing::kMorvaneProgram, {"--no-window", "--data-dir", data.native()}},
                                  std::nullopt, control);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->end, base::ProcessEnd::Exited);
  EXPECT_EQ(second->exit_code, 1u);
  EXPECT_EQ(second->out, "");
  // Nothing on stdout, exit code 1, and this single line on stderr.
  EXPECT_EQ(second->err, "Morvane is already running for this data folder.\n");

  // The first process still answers a command after the refused start.
  const auto answer = first->page()->invoke("set_menu_theme", R"({"theme":"dark"})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "null");
  first->child().kill_group(SIGTERM);
  EXPECT_EQ(first->child().wait(), 0u);
}

TEST_F(MorvaneProgramTest, ExitSignalsEndTheProgramWithCodeZero) {
  // Each signal gets its own data folder, named by the signal's number.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto running = RunningMorvane::start({"--no-window", "--data-dir", (root_ / std::to_string(signal)).native()});
    ASSERT_TRUE(running);
    ASSERT_TRUE(running->page()) << running->first_line();
    EventReader stream(*running->page());
    // Waits for the open event so the stream is live before the signal; read_to_end then shows
    // that the exit closed it.
    ASSERT_TRUE(stream.read_until(": open"));
    ::kill(running->child().pid(), signal);
    EXPECT_EQ(running->child().wait(), 0u);
    EXPECT_TRUE(stream.read_to_end());
    EXPECT_EQ(running->rest_of_stderr(), "");
  }
}

TEST_F(MorvaneProgramTest, WithoutADisplayTheAddressLineComesFirstAndStderrSaysWhy) {
  test_support::ScopedEnv env;
  // std::nullopt unsets the variable for the child.
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  auto running = RunningMorvane::start({"--data-dir", (root_ / "data").native()});
  ASSERT_TRUE(running);
  // Even with no display the address line is the first stdout line, and stderr gives the reason.
  EXPECT_TRUE(running->page()) << running->first_line();
  EXPECT_TRUE(running->stderr_says("Morvane opens no window: ")) << running->stderr_so_far();
  running->child().kill_group(SIGTERM);
  EXPECT_EQ(running->child().wait(), 0u);
}

// MORVANE_DATA_DIR is set in both cases yet never chooses the data folder: XDG_DATA_HOME/morvane
// is used without --data-dir, and the given folder is used with it.
TEST_F(MorvaneProgramTest, TheDataFolderIsTheCommandLinesOrXdgsNeverMorvaneDataDirs) {
  test_support::ScopedEnv env;
  env.set("XDG_DATA_HOME", (root_ / "xdg").native());
  env.set("MORVANE_DATA_DIR", (root_ / "library").native());
  struct Case {
    std::vector<std::string> arguments;
    fs::path folder;
  } cases[] = {
      {{"--no-window"}, root_ / "xdg" / "morvane"},
      {{"--no-window", "--data-dir", (root_ / "given").native()}, root_ / "given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto running = RunningMorvane::start(c.arguments);
    ASSERT_TRUE(running);
    ASSERT_TRUE(running->page()) << running->first_line();
    struct stat st {};
    ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so exactly 0700 is required.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_regular_file(c.folder / ".morvane.lock"));
    // MORVANE_DATA_DIR names the library's folder only; the console
    // database stays in the data folder.
    EXPECT_EQ(running->next_stdout_line(), "library: " + (root_ / "library").string());
    EXPECT_TRUE(fs::is_regular_file(c.folder / "controller.sqlite"));
    EXPECT_FALSE(fs::exists(root_ / "library" / "controller.sqlite"));
    // The token is never on the command line, which every user can read.
    const auto cmdline = base::read_file("/proc/" + std::to_string(running->child().pid()) + "/cmdline");
    ASSERT_TRUE(cmdline);
    EXPECT_EQ(cmdline->find(running->page()->token), std::string::npos);
    running->child().kill_group(SIGTERM);
    EXPECT_EQ(running->child().wait(), 0u);
  }
}

}  // namespace
}  // namespace morvane::desktop
