/*
 * Tests run_tool, which runs a ToolCommand, feeds it optional standard input, captures both output
 * streams and waits under a deadline in seconds. Cancellation comes from the ScanContext in scope:
 * either its cancel flag or the in-flight unit's skip_requested ends the run and returns a
 * cancelled error. The helpers here record a grandchild's pid in a file so tests can check that no
 * process the tool started survives a kill.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/scan_control/scan_context.h"
#include "morvane/catalog/tools/tool_runner.h"
#include "wait_helpers.h"

using namespace morvane::catalog;
using namespace std::chrono_literals;
using morvane::test_support::file_has_line;

namespace {

// Wraps a shell script as sh -c, with sh found through PATH.
ToolCommand sh(std::string script) { return ToolCommand{"sh", {"-c", std::move(script)}}; }

// A child that starts a grandchild (writing its pid to `pidfile`) and waits.
ToolCommand parent_of_sleeper(const std::filesystem::path& pidfile) {
  // $! is the background sleep's pid, and the shell then waits so the child outlives the write.
  return sh("sleep 60 & echo $! > " + pidfile.string() + "; wait");
}

// The process whose id the file holds no longer runs.
bool process_gone(const std::filesystem::path& pidfile) {
  auto text = morvane::base::read_file(pidfile);
  // An empty or unwritten file means the pid is not known yet, which does not count as gone.
  return text && !text->empty() && morvane::test_support::process_gone(std::stoi(*text));
}

}  // namespace

TEST(RunTool, NormalEndCapturesBothStreamsWhole) {
  // The NUL in standard output checks that capture does not stop at a zero byte, and exit code 7
  // comes back as a result, not as an error.
  auto out = run_tool(sh("printf 'a\\0b'; printf err >&2; exit 7"), std::nullopt, 30);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->exit_code, 7u);
  EXPECT_EQ(out->standard_output, std::string("a\0b", 3));
  EXPECT_EQ(out->standard_error, "err");

  // cat echoes the given standard input, so the input's end must reach the child for it to exit.
  auto fed = run_tool(ToolCommand{"cat", {}}, std::string("line one\nline two\n"), 30);
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->standard_output, "line one\nline two\n");
}

TEST(RunTool, KilledBySignalNeverReadsAsSuccess) {
  auto out = run_tool(sh("kill -SEGV $$"), std::nullopt, 30);
  ASSERT_TRUE(out);
  // A death by signal maps to 128 plus the signal number, here 139 for SIGSEGV (11), so it can
  // never read as 0.
  EXPECT_EQ(out->exit_code, 128u + 11u);
}

TEST(RunTool, DeadlinesKillTheWholeGroupAndReportTheirSeconds) {
  // With a 0-second deadline the run times out at once, and the message names the seconds.
  auto out = run_tool(sh("sleep 60"), std::nullopt, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, CatalogErrorKind::Other);
  EXPECT_EQ(out.error().text, "timed out after 0s");

  auto dir = morvane::base::TempDir::create("runtool");
  ASSERT_TRUE(dir);
  auto pidfile = dir->path() / "pid";
  auto timed = run_tool(parent_of_sleeper(pidfile), std::nullopt, 1);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().text, "timed out after 1s");
  // The grandchild's 60-second sleep is gone too, so the kill reached beyond the shell.
  EXPECT_TRUE(process_gone(pidfile));
}

TEST(RunTool, CancellationBeforeAndDuringTheRun) {
  ScanContext ctx{make_cancel_flag(), std::make_shared<InFlightFile>("v.mp4", "", 1)};
  ScanContextScope scope(ctx);

  // A child that starts its own child: cancelling ends both.
  auto dir = morvane::base::TempDir::create("runtool");
  ASSERT_TRUE(dir);
  auto pidfile = dir->path() / "pid";
  std::thread canceller([&] {
    // Waits until the grandchild's pid is written, so cancellation lands while both processes run.
    file_has_line(pidfile);
    ctx.cancel->store(true);
  });
  auto out = run_tool(parent_of_sleeper(pidfile), std::nullopt, 120);
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_cancelled());
  EXPECT_TRUE(process_gone(pidfile));

  // Already cancelled: nothing is started.
  auto again = run_tool(sh("echo started"), std::nullopt, 30);
  // The flag is still set, so run_tool refuses before it starts anything.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_cancelled());
}

TEST(RunTool, SkipRequestCancelsToo) {
  ScanContext ctx{make_cancel_flag(), std::make_shared<InFlightFile>("v.mp4", "", 1)};
  ScanContextScope scope(ctx);
  std::thread skipper([&] {
    std::this_thread::sleep_for(200ms);
    // Setting skip_requested on the unit, without touching the cancel flag, also ends the run.
    ctx.unit->skip_requested = true;
  });
  auto out = run_tool(ToolCommand{"sleep", {"60"}}, std::nullopt, 120);
  skipper.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is_cancelled());
}

TEST(RunTool, ShortRunIsNotHeldByAnOverlappingLongRun) {
  // The long run's child would keep the short run's pipes open if it had
  // inherited them; the short run must end with its own child.
  auto cancel = make_cancel_flag();
  std::atomic<bool> long_done{false};
  auto long_run = std::async(std::launch::async, [&] {
    ScanContextScope scope(ScanContext{cancel, std::make_shared<InFlightFile>("long", "", 0)});
    auto r = run_tool(ToolCommand{"sleep", {"30"}}, std::nullopt, 120);
    long_done = true;
    return r;
  });
  std::this_thread::sleep_for(100ms);  // let the long child start first
  // Five rounds give the long run's child several chances to hold a copy of a short run's pipe,
  // and each round must still get its output and end.
  for (int i = 0; i < 5; ++i) {
    auto out = run_tool(sh("echo short"), std::string("input"), 30);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->standard_output, "short\n");
  }
  // The long run is still waiting here, so the short runs never waited for it.
  EXPECT_FALSE(long_done.load());
  // Cancelling the shared flag ends the long run, which reports as cancelled.
  cancel->store(true);
  auto r = long_run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(RunTool, UnknownProgramIsAnIoError) {
  // A program that cannot be started is reported as Io, not as an exit code.
  auto out = run_tool(ToolCommand{"morvane-no-such-program", {}}, std::nullopt, 5);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, CatalogErrorKind::Io);
}
