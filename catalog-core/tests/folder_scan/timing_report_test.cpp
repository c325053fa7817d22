/*
 * Tests the per-interval scan timing report. The fixture connects a ScanTiming recorder, driven by
 * a manual clock, to a TimingReporterContext rooted in a temporary data folder. Spans therefore
 * last exactly as long as the test advances the clock. make_scan_timing_line turns what finished
 * since the last report into one compact JSON line. write_scan_timing_report appends that line to
 * logs/scan-timing.jsonl and rotates the file when it is too large. TimingReporterThread writes
 * such lines on an interval and one last line when stopped.
 */
#include "morvane/catalog/folder_scan/timing_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/base/files/file_util.h"
#include "wait_helpers.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A missing or unreadable file makes getline fail at once, so the result is an empty vector.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TimingReportTest : public ::testing::Test {
 protected:
  // An ASSERT failure here ends the test before its body runs. Timing is enabled before any span
  // is recorded.
  void SetUp() override {
    auto made = base::TempDir::create("morvane-timing");
    ASSERT_TRUE(made) << made.error();
    // The directory is held in an optional because TempDir::create returns a result that may carry
    // an error instead.
    tmp_.emplace(std::move(*made));
    timing_.set_enabled(true);
    // The data folder is not created here, so each test decides whether it exists. The log goes
    // under data/logs.
    context_.data_dir = tmp_->path() / "data";
    context_.catalog_path = context_.data_dir / "catalog.sqlite";
    context_.folder_id = "7";
    context_.timing = &timing_;
    context_.clock = &clock_;
  }

  // The manual clock moves only through advance, so each recorded span lasts exactly length.
  void timed(TimingStage stage, nanoseconds length) {
    auto span = timing_.start_span(stage);
    clock_.advance(length);
    timing_.finish_span(span);
  }

  // The current time is passed as the interval start, so interval_ms in these lines is 0.
  json report_now() { return json::parse(make_scan_timing_line(context_, clock_.now())); }
  fs::path log_path() const { return context_.data_dir / "logs" / "scan-timing.jsonl"; }

  std::optional<base::TempDir> tmp_;
  base::ManualClock clock_;
  // Members are constructed in declaration order, so clock_ already exists when timing_ binds to
  // it.
  ScanTiming timing_{clock_};
  TimingReporterContext context_;
};

// Unset, empty, non-numeric, negative, suffixed, bare or doubled signs and overflowing values all
// fall back to 30. Surrounding whitespace and one leading plus are accepted, and 0 is raised to 1.
TEST(ScanTimingInterval, ReadsTheEnvironmentStrictly) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 30}, {"", 30},  {"0", 1},   {" 15 ", 15}, {"+5", 5},   {"-5", 30},
      {"abc", 30},        {"5s", 30}, {"+", 30}, {"++5", 30},  {"\t42\n", 42}, {"99999999999999999999", 30},
  };
  for (const auto& [value, want] : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (value) vars["MORVANE_SCAN_TIMING_SECS"] = *value;
    // The streamed value names the failing case; an unset variable shows as "(unset)".
    EXPECT_EQ(scan_timing_interval_secs(base::fixed_env(vars)), want) << value.value_or("(unset)");
  }
}

TEST_F(TimingReportTest, ALineDescribesTheIntervalInNameOrder) {
  fs::create_directories(context_.data_dir);
  { std::ofstream(context_.data_dir / "catalog.sqlite-wal") << std::string(1234, 'w'); }
  // The interval covers 1 + 1 + 0.5 + 40 + 3 = 45.5 ms, which the line reports as interval_ms 45.
  const auto interval_start = clock_.now();
  // 2,500,000 ns over three spans: avg 0.83 ms, total 2 ms.
  timed(TimingStage::ReaderFile, nanoseconds(1'000'000));
  timed(TimingStage::ReaderFile, nanoseconds(1'000'000));
  timed(TimingStage::ReaderFile, nanoseconds(500'000));
  timed(TimingStage::Walk, milliseconds(40));
  // The span is left open across the report, so its stage appears with active 1 and count 0.
  auto open_span = timing_.start_span(TimingStage::CommitGateWait);
  clock_.advance(milliseconds(3));

  const std::string line = make_scan_timing_line(context_, interval_start);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find(' '), std::string::npos);
  // Keys come out in alphabetical order, and process is null because the context supplies none.
  EXPECT_TRUE(line.starts_with("{\"catalog_wal_bytes\":1234,\"event\":\"scan_timing\",\"folder_id\":\"7\","
                               "\"interval_ms\":45,\"process\":null,\"report\":{\"cloud_placeholders_at_read\":0,"))
      << line;
  // The reader stage's 2.5 ms over 3 spans gives 0.833, printed as 0.83. Its total prints as 2 and
  // its max as 1.
  EXPECT_NE(line.find("\"avg_ms\":0.83,\"count\":3,"), std::string::npos) << line;
  EXPECT_NE(line.find("{\"active\":1,\"avg_ms\":0.0,\"count\":0,"), std::string::npos) << line;

  const json j = json::parse(line);
  EXPECT_EQ(j["work_mode"], "normal");
  const json& stages = j["report"]["stages"];
  ASSERT_EQ(stages.size(), 3u);
  EXPECT_EQ(stages[0]["stage"], "walk");  // largest total first
  EXPECT_EQ(stages[0]["total_ms"], 40);
  // The 40 ms walk lands in slot 1, which lies between the 10 and 100 bounds.
  EXPECT_EQ(stages[0]["histogram"][1], 1);
  EXPECT_EQ(stages[1]["stage"], "reader.file");
  EXPECT_EQ(stages[1]["total_ms"], 2);
  EXPECT_EQ(stages[1]["max_ms"], 1);
  EXPECT_EQ(stages[2]["stage"], "commit.gate_wait");
  // The unfinished gate wait contributes no time yet.
  EXPECT_EQ(stages[2]["total_ms"], 0);
  EXPECT_EQ(j["report"]["histogram_bounds_ms"],
            json::parse("[10,100,500,1000,2000,5000,10000,30000,60000,300000]"));

  // The next line holds only what finished since; open spans carry over.
  timing_.finish_span(open_span);
  // The earlier report drained the finished spans, so only the gate wait, now complete at 3 ms,
  // remains.
  const json next = report_now();
  ASSERT_EQ(next["report"]["stages"].size(), 1u);
  EXPECT_EQ(next["report"]["stages"][0]["stage"], "commit.gate_wait");
  EXPECT_EQ(next["report"]["stages"][0]["count"], 1);
  EXPECT_EQ(next["report"]["stages"][0]["active"], 0);
  EXPECT_EQ(next["report"]["stages"][0]["avg_ms"], 3.0);
}

TEST_F(TimingReportTest, FilesSlowSpansAndInFlightFiles) {
  auto slow = timing_.begin_file("/p/slow.JPG", "JPG", 2048);
  // The collector is cleared after begin_file, so the following span is not tied to the file. Its
  // slow-span entry therefore has an empty path and size 0.
  set_thread_collector(nullptr);
  {
    auto span = timing_.start_span(TimingStage::PictureDecode);
    // 6000 ms is long enough to be listed in slow_spans.
    clock_.advance(milliseconds(6000));
    timing_.finish_span(span);
  }
  timing_.finish_file(slow, "ok");
  // This file took only 5 ms but is still listed in slow_files because its outcome is not "ok".
  auto failed = timing_.begin_file("/p/bad.mov", "mov", 10);
  clock_.advance(milliseconds(5));
  timing_.finish_file(failed, "unreadable");
  // Still open when the report is made, so it appears in in_flight with 7 ms elapsed and stage
  // "starting".
  auto waiting = timing_.begin_file("/p/now.png", "png", 5);
  clock_.advance(milliseconds(7));
  timing_.count_cloud_placeholder();

  const json r = report_now()["report"];
  ASSERT_EQ(r["file_kinds"].size(), 2u);
  // The extension is lowercased, so "JPG" is grouped as "jpg".
  EXPECT_EQ(r["file_kinds"][0]["ext"], "jpg");
  EXPECT_EQ(r["file_kinds"][0]["bytes"], 2048);
  EXPECT_EQ(r["file_kinds"][1]["ext"], "mov");
  // Notable: slow and failed files in the order they finished.
  ASSERT_EQ(r["slow_files"].size(), 2u);
  EXPECT_EQ(r["slow_files"][0]["path"], "/p/slow.JPG");
  EXPECT_EQ(r["slow_files"][1]["outcome"], "unreadable");
  EXPECT_EQ(r["slowest_files"][0]["path"], "/p/slow.JPG");
  ASSERT_EQ(r["slow_spans"].size(), 1u);
  EXPECT_EQ(r["slow_spans"][0], json::parse(R"({"ms":6000,"path":"","size_bytes":0,"stage":"picture.decode"})"));
  ASSERT_EQ(r["in_flight"].size(), 1u);
  EXPECT_EQ(r["in_flight"][0], json::parse(R"({"elapsed_ms":7,"path":"/p/now.png","size_bytes":5,"stage":"starting"})"));
  EXPECT_EQ(r["cloud_placeholders_at_read"], 1);
  // This file finishes after the report, so it is counted in the next line.
  timing_.finish_file(waiting, "ok");

  // Drained: an interval without work is still a complete line.
  const json empty = report_now();
  // This test creates no WAL file, so its size reads as 0.
  EXPECT_EQ(empty["catalog_wal_bytes"], 0);
  EXPECT_TRUE(empty["process"].is_null());
  for (const char* list : {"file_kinds", "in_flight", "slow_files", "slow_spans", "slowest_files", "stages"}) {
    EXPECT_TRUE(empty["report"][list].is_array()) << list;
  }
  EXPECT_EQ(empty["report"]["file_kinds"].size(), 1u);  // the file that finished after the report
  // The third report finds nothing left to drain.
  EXPECT_EQ(report_now()["report"]["file_kinds"].size(), 0u);
}

TEST_F(TimingReportTest, TheLogRotatesOnlyPastItsLimit) {
  const fs::path logs = context_.data_dir / "logs";
  fs::create_directories(logs);
  // ftruncate sets the file to the given size without writing data, so a file at the limit is
  // cheap to make.
  const auto sparse = [](const fs::path& p, std::uint64_t size) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  };
  // Exactly the limit: the line is appended to the same file.
  sparse(log_path(), kScanTimingLogLimit);
  write_scan_timing_report(context_, clock_.now());
  std::ifstream grown(log_path(), std::ios::binary);
  // Seeking to the old size skips straight to the newly appended line.
  grown.seekg(static_cast<std::streamoff>(kScanTimingLogLimit));
  std::string appended;
  std::getline(grown, appended);
  EXPECT_EQ(json::parse(appended)["event"], "scan_timing");
  // Growth by exactly the line plus its newline shows that a file at the limit is appended to, not
  // rotated.
  EXPECT_EQ(fs::file_size(log_path()), kScanTimingLogLimit + appended.size() + 1);
  EXPECT_FALSE(fs::exists(logs / "scan-timing.1.jsonl"));

  // One byte more: it becomes the older generation, replacing the last one.
  sparse(log_path(), kScanTimingLogLimit + 1);
  { std::ofstream(logs / "scan-timing.1.jsonl") << "older\n"; }
  write_scan_timing_report(context_, clock_.now());
  // The rotated file now holds the oversized log, and the "older" content is gone.
  EXPECT_EQ(fs::file_size(logs / "scan-timing.1.jsonl"), kScanTimingLogLimit + 1);
  // The fresh log contains only the new line.
  const auto lines = read_lines(log_path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["event"], "scan_timing");
}

TEST_F(TimingReportTest, FailuresToWriteAreSwallowed) {
  fs::create_directories(tmp_->path());
  { std::ofstream(tmp_->path() / "data") << "a file where the data folder should be"; }
  timed(TimingStage::Walk, milliseconds(1));
  write_scan_timing_report(context_, clock_.now());  // no logs folder: dropped
  EXPECT_FALSE(fs::exists(log_path()));
  // The drained data is gone with it.
  fs::remove(tmp_->path() / "data");
  write_scan_timing_report(context_, clock_.now());
  // Once the folder can be created the write succeeds. The walk span was already drained by the
  // dropped write, so no stages remain.
  EXPECT_EQ(json::parse(read_lines(log_path()).at(0))["report"]["stages"].size(), 0u);
}

TEST_F(TimingReportTest, TheReporterWritesALastLineWhenStopped) {
  context_.clock = nullptr;  // the reporter's loop runs on the real clock
  context_.interval_secs = 3600;
  timed(TimingStage::ScanPlanning, milliseconds(2));
  {
    // The constructor starts the loop; leaving the scope stops it and writes the final line.
    TimingReporterThread reporter(context_);
    // Stopped well before its interval: only the last line is written.
  }
  auto lines = read_lines(log_path());
  ASSERT_EQ(lines.size(), 1u);
  const json j = json::parse(lines[0]);
  EXPECT_EQ(j["report"]["stages"][0]["stage"], "scan.planning");
  // interval_ms is measured on the real clock from when the thread started, so it stays small.
  EXPECT_LT(j["interval_ms"].get<std::uint64_t>(), 2000u);

  // With timing off nothing is drained or written.
  timing_.set_enabled(false);
  { TimingReporterThread reporter(context_); }
  EXPECT_EQ(read_lines(log_path()).size(), 1u);
}

TEST_F(TimingReportTest, EachIntervalWritesALine) {
  context_.clock = nullptr;
  context_.interval_secs = 1;
  TimingReporterThread reporter(context_);
  // The reporter sleeps in whole seconds; wait (without asserting any speed)
  // until it has written one interval line.
  test_support::eventually([&] { return fs::exists(log_path()); });
  // stop adds a final line after at least one interval line, so the log holds two or more lines.
  reporter.stop();
  EXPECT_GE(read_lines(log_path()).size(), 2u);
}

}  // namespace
}  // namespace morvane::catalog
