#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/db_test_support.h"
#include "morvane/catalog/processing/work_guards.h"

using namespace morvane::catalog;

TEST(ThumbnailBlobPath, AcceptsOnlyRelativePlainNamesOfCachedImages) {
  const std::filesystem::path base = "/data/thumbnails";
  struct Case {
    const char* key;
    bool accepted;
  } cases[] = {
      {"ab/cd/ef/x.webp", true}, {"ab/cd/ef/x.jpg", true},  {"ab//cd/./x.webp", true}, {"ab/x.webp/", true},
      {"x.WEBP", false},         {"x.jpeg", false},         {"x.png", false},          {"/ab/x.webp", false},
      {"./x.webp", false},       {".", false},              {"ab/../x.webp", false},   {"..", false},
      {"", false},               {"ab/x", false},           {".webp", false},          {"ab/x.", false},
  };
  for (const auto& c : cases) {
    auto path = thumbnail_blob_path(base, c.key);
    EXPECT_EQ(path.has_value(), c.accepted) << c.key;
    if (path) {
      EXPECT_EQ(*path, base / c.key);
    }
  }
  EXPECT_FALSE(thumbnail_blob_path(base, std::string("a\0b.webp", 8)));
}

TEST(MemoryBudget, ReservationsWaitForReturnsAndStopOnCancel) {
  MemoryBudget budget(512);
  std::atomic<bool> cancel{false};
  EXPECT_EQ(budget.reserve(3000, cancel), 512u);  // larger than the budget: the whole budget
  EXPECT_EQ(budget.available(), 0u);

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release_memory_budget(budget, 3000);  // never beyond the capacity
  });
  EXPECT_EQ(budget.reserve(512, cancel), 512u);
  releaser.join();
  EXPECT_EQ(budget.available(), 0u);

  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.store(true);
  });
  EXPECT_EQ(budget.reserve(1, cancel), std::nullopt);
  canceller.join();
  std::atomic<bool> clear{false};
  EXPECT_EQ(budget.reserve(1, clear, [] { return true; }), std::nullopt);  // the file is being skipped
  release_memory_budget(budget, 512);
  EXPECT_EQ(budget.available(), 512u);
}

class ThumbnailCheckTest : public morvane::catalog::testing::TempFolderTest {};

TEST_F(ThumbnailCheckTest, AMarkerOfTheConfiguredFormatStopsNewAttempts) {
  const std::string uuid = "abcdef01-0000-4000-8000-000000000000";
  ThumbnailTarget target{uuid, "local", 0};
  EXPECT_TRUE(thumbnail_needs_refresh(dir(), ThumbnailFormat::WebP, target));
  auto key = thumbnail_blob_key(dir(), uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP).value();
  std::filesystem::create_directories(key.parent_path());
  std::filesystem::create_directory(thumbnail_fail_marker_path(key));  // a folder is no marker
  EXPECT_TRUE(thumbnail_needs_refresh(dir(), ThumbnailFormat::WebP, target));
  std::filesystem::remove(thumbnail_fail_marker_path(key));
  std::ofstream(thumbnail_fail_marker_path(key)) << "broken";
  EXPECT_FALSE(thumbnail_needs_refresh(dir(), ThumbnailFormat::WebP, target));
  EXPECT_TRUE(thumbnail_needs_refresh(dir(), ThumbnailFormat::Jpeg, target));
}
