#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"
#include "wait_helpers.h"

using namespace morvane::base;
using morvane::test_support::file_has_line;
using morvane::test_support::process_gone;
using namespace std::chrono_literals;

namespace {

ProcessRun run_sh(const std::string& script, std::optional<std::string> input = std::nullopt,
                  RunControl control = {}) {
  auto r = run_process(ProcessSpec{"sh", {"-c", script}}, std::move(input), control);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : ProcessRun{};
}

}  // namespace

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    std::uint32_t code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -SEGV $$", 128 + SIGSEGV},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    auto r = run_sh(c.script);
    EXPECT_EQ(r.end, ProcessEnd::Exited) << c.script;
    EXPECT_EQ(r.exit_code, c.code) << c.script;
  }
}

TEST(Process, ChildGetsDefaultSignalsEmptyMaskAndOnlyStandardDescriptors) {
  // The parent ignores SIGTERM and blocks SIGUSR1, and holds a descriptor
  // without close-on-exec: none of that may reach the child.
  struct sigaction old_term {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ign, &old_term);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(leaked, 3);

  auto term = run_sh("kill -TERM $$; echo survived");
  EXPECT_EQ(term.exit_code, 128u + SIGTERM);
  EXPECT_EQ(term.out, "");

  auto mask = run_sh("grep SigBlk /proc/self/status");
  EXPECT_EQ(mask.out, "SigBlk:\t0000000000000000\n");

  // Looked at by the shell itself (no pipeline, whose own pipes would show).
  auto fds = run_sh("for n in 0 1 2 3 4 5 6 7 8 9 " + std::to_string(leaked) +
                    "; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; true");
  EXPECT_EQ(fds.out, "0 1 2 ");

  ::close(leaked);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
}

TEST(Process, OwnProcessGroup) {
  auto child = ChildProcess::spawn(ProcessSpec{"sleep", {"30"}}, StdinMode::Null);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getpgid(child->pid()), ::getpgid(0));
  child->kill_group(SIGKILL);
  EXPECT_EQ(child->wait(), 128u + SIGKILL);
}

TEST(Process, LargeOutputsOnBothStreamsAndInput) {
  // 4 MiB on each stream at once must not deadlock on full pipes.
  auto big = run_sh("head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2");
  EXPECT_EQ(big.out.size(), 4194304u);
  EXPECT_EQ(big.err.size(), 4194304u);

  std::string input(3 * 1024 * 1024, 'x');
  auto echoed = run_sh("cat", input);
  EXPECT_EQ(echoed.out, input);

  // A child that never reads its input still ends normally.
  auto ignoring = run_sh("echo done", std::string(8 * 1024 * 1024, 'y'));
  EXPECT_EQ(ignoring.exit_code, 0u);
  EXPECT_EQ(ignoring.out, "done\n");

  // Without input, standard input is at its end at once.
  auto empty = run_sh("wc -c");
  EXPECT_EQ(empty.out, "0\n");
}

TEST(Process, TimeLimitAndStopEndTheWholeGroup) {
  auto dir = TempDir::create("proc");
  ASSERT_TRUE(dir);
  auto pidfile = dir->path() / "grandchild";
  std::string script = "sleep 60 & echo $! > " + pidfile.string() + "; wait";

  RunControl limited;
  limited.time_limit = 1s;
  auto timed = run_sh(script, std::nullopt, limited);
  EXPECT_EQ(timed.end, ProcessEnd::TimedOut);
  auto gc = read_file(pidfile);
  ASSERT_TRUE(gc);
  EXPECT_TRUE(process_gone(std::stoi(*gc)));

  std::atomic<bool> stop{false};
  RunControl stoppable;
  stoppable.should_stop = [&] { return stop.load(); };
  std::thread stopper([&] {
    file_has_line(pidfile.string() + "2");
    stop = true;
  });
  auto stopped = run_sh("sleep 60 & echo $! > " + pidfile.string() + "2; wait", std::nullopt, stoppable);
  stopper.join();
  EXPECT_EQ(stopped.end, ProcessEnd::Stopped);
  auto gc2 = read_file(pidfile.string() + "2");
  ASSERT_TRUE(gc2);
  EXPECT_TRUE(process_gone(std::stoi(*gc2)));
}

TEST(Process, MissingProgramIsAnError) {
  for (const char* program : {"/nonexistent/tool", "morvane-no-such-tool"}) {
    auto r = run_process(ProcessSpec{program, {}}, std::nullopt, {});
    ASSERT_FALSE(r.has_value()) << program;
    EXPECT_EQ(r.error().code, ENOENT);
  }
}
