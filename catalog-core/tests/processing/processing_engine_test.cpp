#include "morvane/catalog/processing/processing_engine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <string_view>
#include <system_error>

#include "morvane/catalog/scan_control/in_flight_files.h"
#include "processing/processing_fixture.h"

using namespace morvane::catalog;

namespace {

// A counter of this process from /proc/self (a "name:" line of `file`), in
// the file's unit; nullopt when the system does not keep it.
std::optional<std::uint64_t> proc_counter(const char* file, std::string_view name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0 && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

class ProcessingEngineTest : public morvane::catalog::testing::ProcessingTest {
 protected:
  void TearDown() override {
    set_engine_hooks({});
    ProcessingTest::TearDown();
  }

  void add_pictures(int n) {
    for (int i = 0; i < n; ++i) add_file("p" + std::to_string(i) + ".jpg", picture_bytes(24, 24, i));
  }

  bool has_content(const std::string& rel) {
    return scalar("SELECT COUNT(*) FROM files WHERE rel_path = '" + rel + "' AND content_id IS NOT NULL") == 1;
  }
  std::int64_t hash_failed(const std::string& rel) {
    return scalar("SELECT hash_failed FROM files WHERE rel_path = '" + rel + "'");
  }
  std::int64_t pdq_rows_of(const std::string& rel) {
    return scalar(
        "SELECT COUNT(*) FROM files f JOIN content_fingerprint c ON c.content_id = f.content_id WHERE c.algo = 'pdq' "
        "AND f.rel_path = '" + rel + "'");
  }

  // A file cut short and one grown by 1 GiB after the reader checked them:
  // both are stale (changed since they were listed), neither is a failure of
  // the listed version, and the grown one is never read past its planned
  // size (the bytes this process reads stay far below the growth).
  void expect_changed_files_are_stale(std::uint64_t per_file_cap) {
    constexpr std::uint64_t kGrowth = std::uint64_t{1} << 30;
    add_file("cut.jpg", picture_bytes(64, 48, 1));
    add_file("grown.jpg", picture_bytes(64, 48, 2));
    add_file("kept.jpg", picture_bytes(64, 48, 3));
    EngineHooks hooks;
    hooks.before_read = [this, kGrowth](const FileRecord& f) {
      if (f.name == "cut.jpg") std::filesystem::resize_file(root_ / f.name, static_cast<std::uint64_t>(f.size) / 2);
      if (f.name == "grown.jpg") std::filesystem::resize_file(root_ / f.name, static_cast<std::uint64_t>(f.size) + kGrowth);
    };
    set_engine_hooks(std::move(hooks));
    auto ctx = context();
    ctx.limits.per_file_cap = per_file_cap;
    const auto read_before = proc_counter("/proc/self/io", "rchar");
    auto counters = scan(ctx);
    const auto read_after = proc_counter("/proc/self/io", "rchar");
    ASSERT_TRUE(counters) << counters.error().to_string();
    EXPECT_EQ(counters->stale, 2u);
    EXPECT_EQ(counters->unreadable, 0u);
    for (const char* rel : {"cut.jpg", "grown.jpg"}) {
      SCOPED_TRACE(rel);
      EXPECT_EQ(hash_failed(rel), 0) << "the listed version is not marked as unreadable";
      EXPECT_FALSE(has_content(rel));
      for (const auto& e : errors()) EXPECT_NE(e.path, (root_ / rel).string()) << e.kind << ": " << e.message;
    }
    EXPECT_TRUE(has_content("kept.jpg"));
    EXPECT_EQ(pdq_rows_of("kept.jpg"), 1);
    if (read_before && read_after) {
      EXPECT_LT(*read_after - *read_before, kGrowth / 4);
    }
  }
};

TEST_F(ProcessingEngineTest, AThreadThatCannotStartFailsTheRunAndTheOthersEnd) {
  add_pictures(4);
  // Each position stands for a different set of threads already running:
  // none, some readers, every reader and some workers.
  for (std::size_t refused : {0u, 1u, 3u}) {
    SCOPED_TRACE(refused);
    EngineHooks hooks;
    hooks.before_thread_start = [refused](std::size_t index) {
      if (index == refused) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    set_engine_hooks(std::move(hooks));
    auto cancel = make_cancel_flag();
    auto ctx = context();
    ctx.limits.readers = 2;
    ctx.limits.workers = 2;
    auto counters = scan(ctx, cancel);
    ASSERT_FALSE(counters);
    EXPECT_NE(counters.error().to_string().find("could not start"), std::string::npos) << counters.error().to_string();
    EXPECT_FALSE(cancel->load()) << "a failure is not the caller's cancel";
  }
}

TEST_F(ProcessingEngineTest, MemoryRunningOutOnOnePictureFailsThatFileAndTheRunGoesOn) {
  add_pictures(3);
  EngineHooks hooks;
  hooks.before_decode = [](const FileRecord& f) {
    if (f.name == "p1.jpg") throw std::bad_alloc();
  };
  set_engine_hooks(std::move(hooks));
  auto counters = scan(context());
  ASSERT_TRUE(counters) << counters.error().to_string();
  EXPECT_EQ(counters->fingerprints_failed, 1u);
  EXPECT_EQ(counters->fingerprints_done, 2u);
  EXPECT_EQ(pdq_rows_of("p0.jpg"), 1);
  EXPECT_EQ(pdq_rows_of("p2.jpg"), 1);
  // The hash of the file was made before the failure and stays; no failed
  // fingerprint is stored, so a later scan tries again.
  EXPECT_TRUE(has_content("p1.jpg"));
  EXPECT_EQ(pdq_rows_of("p1.jpg"), 0);
  bool reported = false;
  for (const auto& e : errors()) reported |= e.path == (root_ / "p1.jpg").string() && e.kind == "decode";
  EXPECT_TRUE(reported);

  set_engine_hooks({});
  auto again = scan(context());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(pdq_rows_of("p1.jpg"), 1);
}

TEST_F(ProcessingEngineTest, AFileGoneOrGrownAfterItWasCheckedIsStaleNotAFailure) {
  add_file("gone.jpg", picture_bytes(24, 24, 1));
  add_file("grown.jpg", picture_bytes(24, 24, 2));
  add_file("kept.jpg", picture_bytes(24, 24, 3));
  EngineHooks hooks;
  hooks.before_read = [this](const FileRecord& f) {
    if (f.name == "gone.jpg") std::filesystem::remove(root_ / f.name);
    if (f.name == "grown.jpg") {
      std::ofstream out(root_ / f.name, std::ios::binary | std::ios::app);
      out << std::string(4096, 'x');
    }
  };
  set_engine_hooks(std::move(hooks));
  auto counters = scan(context());
  ASSERT_TRUE(counters) << counters.error().to_string();
  EXPECT_EQ(counters->stale, 2u);
  EXPECT_EQ(counters->unreadable, 0u);
  for (const char* rel : {"gone.jpg", "grown.jpg"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(hash_failed(rel), 0) << "the listed version is not marked as unreadable";
    EXPECT_FALSE(has_content(rel));
  }
  EXPECT_TRUE(has_content("kept.jpg"));
}

TEST_F(ProcessingEngineTest, AFileCutShortOrGrownBeforeItIsReadIntoMemoryIsStale) {
  expect_changed_files_are_stale(ScanLimits{}.per_file_cap);
}

TEST_F(ProcessingEngineTest, AFileCutShortOrGrownBeforeItIsStreamedIsStale) {
  expect_changed_files_are_stale(1024);
}

// A picture above the per-file cap is hashed as a stream and decoded from
// the descriptor the reader opened, a piece at a time: its 256 MiB are
// never held in memory (the peak of this process's resident memory stays
// far below them), and it gets its content and fingerprints all the same.
TEST_F(ProcessingEngineTest, APictureAboveTheFileCapIsNeverHeldWhole) {
  constexpr std::uint64_t kFileBytes = std::uint64_t{256} << 20;
  add_file("huge.jpg", picture_bytes(640, 480, 4));
  // The picture, then a hole: a large file that costs no disk space.
  std::filesystem::resize_file(root_ / "huge.jpg", kFileBytes);
  record("huge.jpg", false);
  auto ctx = context();
  ctx.limits.per_file_cap = 1 << 20;
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5";  // the peak starts again from what is resident now
  reset.close();
  if (!reset) GTEST_SKIP() << "the peak of resident memory cannot be reset here";
  const auto resident = proc_counter("/proc/self/status", "VmRSS");
  ASSERT_TRUE(resident);
  auto counters = scan(ctx);
  const auto peak = proc_counter("/proc/self/status", "VmHWM");
  ASSERT_TRUE(counters) << counters.error().to_string();
  ASSERT_TRUE(peak);
  EXPECT_LT((*peak - *resident) * 1024, kFileBytes / 4) << "kB resident at the peak: " << *peak;
  EXPECT_TRUE(has_content("huge.jpg"));
  EXPECT_EQ(pdq_rows_of("huge.jpg"), 1);
  EXPECT_EQ(counters->fingerprints_done, 1u);
}

TEST_F(ProcessingEngineTest, AFileSkippedWhileItIsDecodedIsRecordedAsSkipped) {
  add_pictures(3);
  auto in_flight = std::make_shared<InFlightFiles>();
  EngineHooks hooks;
  hooks.before_decode = [in_flight](const FileRecord& f) {
    if (f.name == "p2.jpg") {
      ASSERT_TRUE(request_skip_in_flight_file(*in_flight, f.full_path));
    }
  };
  set_engine_hooks(std::move(hooks));
  auto ctx = context();
  ctx.in_flight = in_flight;
  auto counters = scan(ctx);
  ASSERT_TRUE(counters) << counters.error().to_string();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM scan_skipped s JOIN files f ON f.id = s.file_id WHERE f.rel_path = 'p2.jpg'"),
            1);
  EXPECT_FALSE(has_content("p2.jpg"));
  EXPECT_EQ(pdq_rows_of("p0.jpg"), 1);
  EXPECT_EQ(pdq_rows_of("p1.jpg"), 1);
  EXPECT_EQ(in_flight->size(), 0u);
}

TEST_F(ProcessingEngineTest, ProgressIsReportedAtMostOncePer100MsAndAtTheEnd) {
  add_pictures(6);
  auto files = records();
  std::vector<PlannedFile> plan;
  for (const auto& f : files) plan.push_back(PlannedFile{.file = &f, .needs_hash = true});
  const auto ctx = context(/*media=*/false);
  EngineSettings settings = photo_engine_settings(ctx.limits, 2);
  morvane::base::ManualClock clock;  // never moves: only the first and the last report may go out
  settings.clock = &clock;
  ProcessingCounters counters;
  std::vector<std::uint64_t> reports;
  auto ran = run_processing_engine(db_, plan, ctx, settings, make_cancel_flag(), counters,
                                   [&](std::uint64_t n, const ProcessingCounters&) { reports.push_back(n); });
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_LE(reports.size(), 2u);
  std::uint64_t total = 0;
  for (auto n : reports) total += n;
  EXPECT_EQ(total, 6u) << "files committed between reports are carried into the next one";
}

}  // namespace
