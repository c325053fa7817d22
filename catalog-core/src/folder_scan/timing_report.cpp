// The scan-timing reporter: drains the process-wide timing state into one
// compact JSON line per interval. Members are written in ascending byte
// order of their names at every level (nlohmann's ordered std::map does
// exactly that); avg_ms is the only fractional number.
#include "morvane/catalog/folder_scan/timing_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/base/files/unique_fd.h"
#include "morvane/base/time/clock.h"
#include "morvane/catalog/scan_control/scan_control.h"

namespace morvane::catalog {

namespace {

using nlohmann::json;

// Uses the timing state given in the context when set, otherwise the process-wide scan_timing();
// clock_of below picks the clock the same way.
ScanTiming& timing_of(const TimingReporterContext& context) {
  return context.timing != nullptr ? *context.timing : scan_timing();
}

const base::Clock& clock_of(const TimingReporterContext& context) {
  return context.clock != nullptr ? *context.clock : base::steady_clock();
}

// A negative difference reports 0 instead of wrapping to a huge unsigned value; duration_cast
// truncates, so 1999 µs gives 1.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Emits the bucket counts in the histogram's own order; the matching bucket bounds are written
// once per line as histogram_bounds_ms.
json histogram_json(const Histogram& h) {
  json out = json::array();
  for (std::uint64_t n : h) out.push_back(n);
  return out;
}

// Mean span length in milliseconds with two decimals, halves away from zero.
double average_ms(std::uint64_t total_ns, std::uint64_t count) {
  if (count == 0) return 0.0;
  // Dividing nanoseconds by 10000 gives hundredths of a millisecond: total_ns 3456789 over count 2
  // is 1728394.5 ns, 172.83945 hundredths, rounded to 173, reported as 1.73.
  const double hundredths = static_cast<double>(total_ns) / static_cast<double>(count) / 10000.0;
  return std::round(hundredths) / 100.0;
}

// Stages become [name, ms] pairs in the order of stages_ms.
json slow_file_json(const SlowFile& f) {
  json stages = json::array();
  for (const auto& [name, ms] : f.stages_ms) stages.push_back(json::array({name, ms}));
  return json{{"ext", f.ext},
              {"outcome", f.outcome},
              {"path", f.path},
              {"size_bytes", f.size_bytes},
              {"stages_ms", std::move(stages)},
              {"total_ms", f.total_ms}};
}

// replace_extension swaps the last extension, so catalog.sqlite becomes catalog.sqlite-wal; when
// that file does not exist or cannot be stat'ed the size is 0.
std::uint64_t wal_bytes(const std::filesystem::path& catalog_path) {
  std::filesystem::path wal = catalog_path;
  wal.replace_extension(".sqlite-wal");
  struct stat st {};
  if (::stat(wal.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// When the current log is over kScanTimingLogLimit it is renamed to the .1 file and the open below
// creates a fresh one. The size is checked before writing, so a file can pass the limit by one
// line. Failing to create the logs directory drops the line.
void append_line(const std::filesystem::path& data_dir, const std::string& line) {
  const std::filesystem::path logs = data_dir / "logs";
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  if (ec) return;
  const std::filesystem::path current = logs / "scan-timing.jsonl";
  struct stat st {};
  if (::stat(current.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kScanTimingLogLimit) {
    // Replacing the older generation is the point of the rotation.
    (void)std::rename(current.c_str(), (logs / "scan-timing.1.jsonl").c_str());
  }
  // O_APPEND puts each line at the end of the file; the 0640 mode applies only when the file is
  // created.
  const base::UniqueFd fd(::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  // The log is a diagnostic: a line that cannot be written is dropped.
  if (fd.valid()) (void)base::write_all(fd.get(), line);
}

// Sleeps in 50 ms slices so a stop request is noticed within one slice; a total of 120 ms sleeps
// 50, 50, then 20. Returns false when stop is seen at any check, including after the last slice.
bool sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds total) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  for (auto slept = std::chrono::milliseconds(0); slept < total; slept += kSlice) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(std::min(kSlice, total - slept));
  }
  return !stop.load();
}

}  // namespace

// Accepts optional ASCII whitespace around one optional '+' and decimal digits only: " +30\n"
// gives 30, while "-5", "1.5" or an empty value give the default. A number too large for 64 bits
// makes from_chars fail and also gives the default; 0 becomes 1.
std::uint64_t scan_timing_interval_secs(const base::EnvLookup& env) {
  const auto value = env("MORVANE_SCAN_TIMING_SECS");
  if (!value) return kDefaultTimingIntervalSecs;
  std::string_view text = *value;
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultTimingIntervalSecs;
  }
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultTimingIntervalSecs;
  return secs == 0 ? 1 : secs;
}

std::string make_scan_timing_line(const TimingReporterContext& context,
                                  std::chrono::steady_clock::time_point interval_start) {
  ScanTiming& timing = timing_of(context);
  json line = json::object();
  line["event"] = "scan_timing";
  line["folder_id"] = context.folder_id;
  // The interval length comes from the context's clock, so an injected clock controls interval_ms.
  line["interval_ms"] = whole_ms(clock_of(context).now() - interval_start);
  line["work_mode"] = fast_mode() ? "fast" : "normal";
  line["catalog_wal_bytes"] = wal_bytes(context.catalog_path);

  // Stages in index order, then by total descending; ties keep index order.
  struct StageRow {
    std::uint64_t total_ms;
    json object;
  };
  std::vector<StageRow> stages;
  const auto snapshot = timing.snapshot_stage_stats();
  for (std::size_t i = 0; i < kTimingStageCount; ++i) {
    const StageSnapshot& s = snapshot[i];
    // A stage appears only when it finished at least one span or has spans still active.
    if (s.count == 0 && s.active <= 0) continue;
    // Integer division truncates: 1999999 ns is reported as 1 ms.
    const std::uint64_t total_ms = s.total_ns / 1'000'000;
    stages.push_back({total_ms, json{{"active", s.active},
                                     {"avg_ms", average_ms(s.total_ns, s.count)},
                                     {"count", s.count},
                                     {"histogram", histogram_json(s.histogram)},
                                     {"max_ms", s.max_ns / 1'000'000},
                                     {"stage", stage_name(static_cast<TimingStage>(i))},
                                     {"total_ms", total_ms}}});
  }
  std::stable_sort(stages.begin(), stages.end(),
                   [](const StageRow& a, const StageRow& b) { return a.total_ms > b.total_ms; });

  json file_kinds = json::array();
  json slow_files = json::array();
  json slowest_files = json::array();
  std::uint64_t slow_files_dropped = 0;
  if (auto files = timing.take_file_statistics()) {
    std::vector<std::pair<std::string, FileKindStats>> kinds(files->by_ext.begin(), files->by_ext.end());
    // std::sort is not stable, so kinds with equal total_ms come out in unspecified order.
    std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second.total_ms > b.second.total_ms; });
    for (const auto& [ext, k] : kinds) {
      file_kinds.push_back(json{{"bytes", k.bytes},
                                {"count", k.count},
                                {"ext", ext},
                                {"histogram", histogram_json(k.histogram)},
                                {"max_ms", k.max_ms},
                                {"total_ms", k.total_ms}});
    }
    for (const SlowFile& f : files->notable) slow_files.push_back(slow_file_json(f));
    for (const SlowFile& f : files->slowest) slowest_files.push_back(slow_file_json(f));
    slow_files_dropped = files->slow_files_dropped;
  }

  auto active = timing.active_files();
  // In-flight files are listed longest-running first; ties keep the order active_files returned.
  std::stable_sort(active.begin(), active.end(),
                   [](const ActiveFile& a, const ActiveFile& b) { return a.elapsed_ms > b.elapsed_ms; });
  json in_flight = json::array();
  for (const ActiveFile& f : active) {
    in_flight.push_back(json{{"elapsed_ms", f.elapsed_ms},
                             {"path", f.path},
                             {"size_bytes", f.size_bytes},
                             {"stage", f.current_stage ? stage_name(*f.current_stage) : "starting"}});
  }

  SlowSpans spans = timing.take_slow_spans();
  json slow_spans = json::array();
  for (const SlowSpan& s : spans.spans) {
    slow_spans.push_back(json{{"ms", s.ms}, {"path", s.path}, {"size_bytes", s.size_bytes}, {"stage", s.stage}});
  }

  json stage_list = json::array();
  for (StageRow& row : stages) stage_list.push_back(std::move(row.object));
  json bounds = json::array();
  for (std::uint64_t b : kHistogramBoundsMs) bounds.push_back(b);

  line["report"] = json{{"cloud_placeholders_at_read", spans.cloud_placeholders_at_read},
                        {"file_kinds", std::move(file_kinds)},
                        {"histogram_bounds_ms", std::move(bounds)},
                        {"in_flight", std::move(in_flight)},
                        {"slow_files", std::move(slow_files)},
                        {"slow_files_dropped", slow_files_dropped},
                        {"slow_spans", std::move(slow_spans)},
                        {"slow_spans_dropped", spans.dropped},
                        {"slowest_files", std::move(slowest_files)},
                        {"stages", std::move(stage_list)}};
  // The process member is always written as null.
  line["process"] = nullptr;
  // A system clock reading before the epoch is clamped to 0.
  line["timestamp_ms"] = std::max<std::int64_t>(0, base::system_clock_ms());
  // Paths are UTF-8 as catalogued; anything else is replaced, never thrown.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

void write_scan_timing_report(const TimingReporterContext& context,
                              std::chrono::steady_clock::time_point interval_start) {
  // An exception escaping the reporter thread's function would terminate the process, so any
  // failure while building or appending a line is caught here.
  try {
    std::string line = make_scan_timing_line(context, interval_start);
    // dump emits no newline; adding it keeps one JSON object per line.
    line.push_back('\n');
    append_line(context.data_dir, line);
  } catch (...) {
    // Best effort: a report that cannot be made is dropped.
  }
}

// Wakes about once a second. While timing is enabled, a line is written once at least one interval
// has passed since interval_start, so interval_ms is never below the interval. When stop is set,
// the loop exits and one last line covers the partial interval. A context without a stop flag
// returns at once; an interval of 0 is treated as 1 second.
void run_timing_reporter(TimingReporterContext context) {
  if (!context.stop) return;
  const base::Clock& clock = clock_of(context);
  const std::atomic<bool>& stop = *context.stop;
  auto interval_start = clock.now();
  const auto interval = std::chrono::seconds(context.interval_secs == 0 ? 1 : context.interval_secs);
  while (!stop.load()) {
    if (!sleep_unless_stopped(stop, std::chrono::seconds(1))) break;
    if (timing_of(context).enabled()) {
      if (clock.now() - interval_start < interval) continue;
      write_scan_timing_report(context, interval_start);
      // Restarting after the write means the time spent writing counts toward the next interval.
      interval_start = clock.now();
    } else {
      // Switching timing on starts a full interval.
      interval_start = clock.now();
    }
  }
  if (timing_of(context).enabled()) write_scan_timing_report(context, interval_start);
}

struct TimingReporterThread::Impl {
  // The flag is shared with the context the thread owns, so it stays alive for both the thread and
  // this object.
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
};

// A flag is created when the caller gave none, so run_timing_reporter never returns early and
// stop() always has a flag to set. The thread starts running here.
TimingReporterThread::TimingReporterThread(TimingReporterContext context) : impl_(std::make_unique<Impl>()) {
  if (!context.stop) context.stop = std::make_shared<std::atomic<bool>>(false);
  impl_->stop = context.stop;
  impl_->thread = std::thread(run_timing_reporter, std::move(context));
}

// Stopping and joining here keeps the thread from outliving the object that owns its flag.
TimingReporterThread::~TimingReporterThread() { stop(); }

// Returns at once when there is no Impl or the thread was already joined, so calling stop twice,
// then the destructor, is harmless. Joining waits for the current sleep slice and the final
// report.
void TimingReporterThread::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->stop->store(true);
  impl_->thread.join();
}

}  // namespace morvane::catalog
