#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"
#include "test_process.h"
#include "wait_helpers.h"

using namespace morvane::base;
using morvane::test_support::file_has_line;
using morvane::test_support::process_gone;
using namespace std::chrono_literals;

namespace {

// This test program started again with this argument plays the middle of a
// chain: it starts `sleep 60` from a thread that ends at once, prints the
// sleeper's id and waits to be killed. It acts before the tests are set up.
constexpr std::string_view kMiddleRole = "--morvane-process-middle";

[[noreturn]] void act_as_middle() {
  std::optional<ChildProcess> sleeper;
  std::thread([&] {
    auto started = ChildProcess::spawn(ProcessSpec{"sleep", {"60"}}, StdinMode::Null);
    if (started) sleeper.emplace(std::move(*started));
  }).join();
  if (!sleeper) ::_exit(3);
  (void)write_all(1, std::to_string(sleeper->pid()) + "\n");
  for (;;) ::pause();
}

const bool kPlaysMiddle = [] {
  const auto args = morvane::test_support::own_arguments();
  if (args.size() >= 2 && args[1] == kMiddleRole) act_as_middle();
  return false;
}();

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

TEST(Process, ChildrenEndWithTheProcessThatStartedThem) {
  ASSERT_FALSE(kPlaysMiddle);
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  auto middle = ChildProcess::spawn(ProcessSpec{self.string(), {std::string(kMiddleRole)}}, StdinMode::Null);
  ASSERT_TRUE(middle.has_value()) << middle.error().message;
  std::string said;
  ASSERT_TRUE(morvane::test_support::eventually([&] {
    char buf[64];
    const ssize_t n = ::read(middle->stdout_fd(), buf, sizeof buf);
    if (n > 0) said.append(buf, static_cast<std::size_t>(n));
    return said.ends_with('\n');
  })) << said;
  const pid_t sleeper = std::stoi(said);
  ASSERT_GT(sleeper, 0);

  // The thread that started the sleeper has ended; the sleeper runs on.
  EXPECT_FALSE(process_gone(sleeper, 0ms));
  ASSERT_EQ(::kill(middle->pid(), SIGKILL), 0);
  EXPECT_EQ(middle->wait(), 128u + SIGKILL);
  const bool gone = process_gone(sleeper, 5s);
  EXPECT_TRUE(gone) << "the sleeper outlived the process that started it";
  if (!gone) ::kill(sleeper, SIGKILL);
}

TEST(Process, AFailingWaitEndsTheRunWithAnError) {
  // With at most one descriptor allowed, poll refuses to watch the child's
  // streams (EINVAL); the run must end with that error, not spin until its
  // time limit. The limit is lowered only once the child has started and
  // restored before anything else in this process opens a descriptor.
  morvane::test_support::DescriptorLimit limit;
  RunControl control;
  control.time_limit = 20s;
  control.should_stop = [&] {
    limit.lower_to(1);
    return false;
  };
  auto r = run_process(ProcessSpec{"sleep", {"60"}}, std::nullopt, control);
  limit.restore();
  ASSERT_FALSE(r.has_value()) << "ended as " << static_cast<int>(r->end);
  EXPECT_EQ(r.error().code, EINVAL) << r.error().message;
}

TEST(Process, BareNamesAreFoundOnlyInAbsoluteSearchFolders) {
  auto dir = TempDir::create("search");
  ASSERT_TRUE(dir);
  const auto& d = dir->path();
  ASSERT_TRUE(atomic_write_file(d / "tool", "#!/bin/sh\n", 0755));
  ASSERT_TRUE(atomic_write_file(d / "plain", "#!/bin/sh\n", 0644));
  std::filesystem::create_directory(d / "folder");
  ::chmod((d / "folder").c_str(), 0755);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0755), 0);
  std::filesystem::create_directory(d / "later");
  ASSERT_TRUE(atomic_write_file(d / "later" / "plain", "#!/bin/sh\n", 0755));

  struct Case {
    std::string name;
    std::string search_path;
    std::optional<std::string> found;  // absent: the error below
    int error = 0;
  } cases[] = {
      {"tool", ":relative::" + d.string(), (d / "tool").string()},
      {"tool", "/nonexistent:" + d.string() + "/", (d / "tool").string()},
      {"plain", d.string() + ":" + (d / "later").string(), (d / "later" / "plain").string()},
      {"plain", d.string(), std::nullopt, EACCES},
      {"folder", d.string(), std::nullopt, ENOENT},
      {"fifo", d.string(), std::nullopt, ENOENT},
      {"none", d.string(), std::nullopt, ENOENT},
      {"tool", ":.:relative", std::nullopt, ENOENT},
      {"tool", "", std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    auto got = find_program(c.name, c.search_path);
    if (c.found) {
      ASSERT_TRUE(got.has_value()) << c.name << " in " << c.search_path;
      EXPECT_EQ(std::filesystem::path(*got).lexically_normal(), std::filesystem::path(*c.found).lexically_normal())
          << c.search_path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << " in " << c.search_path << ": " << *got;
      EXPECT_EQ(got.error(), c.error) << c.name << " in " << c.search_path;
    }
  }
}
