/*
 * Unit tests for the guards around processing work: checking thumbnail blob keys, MemoryBudget
 * reservations that block and can be ended, the ReadBuffers pool of reusable read buffers, and the
 * failure-marker check that decides whether a thumbnail is tried again. Each test builds its own
 * objects, and only ThumbnailCheckTest uses a temporary folder.
 */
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
      // An accepted key is joined to the base as written, without normalising.
      EXPECT_EQ(*path, base / c.key);
    }
  }
  // The explicit length of 8 keeps the embedded NUL, which must be refused.
  EXPECT_FALSE(thumbnail_blob_path(base, std::string("a\0b.webp", 8)));
}

TEST(MemoryBudget, ReservationsWaitForReturnsAndStopOnCancel) {
  MemoryBudget budget(512);
  std::atomic<bool> cancel{false};
  EXPECT_EQ(budget.reserve(3000, cancel), 512u);  // larger than the budget: the whole budget
  EXPECT_EQ(budget.available(), 0u);

  // The releaser hands back 3000, but only 512 can return, so the waiting reserve(512) gets
  // exactly that and none is left.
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
  // The reserve blocks until the other thread sets the cancel flag, and then it returns nullopt.
  EXPECT_EQ(budget.reserve(1, cancel), std::nullopt);
  canceller.join();
  std::atomic<bool> clear{false};
  // The third argument returning true ends the wait at once, though cancel is clear.
  EXPECT_EQ(budget.reserve(1, clear, [] { return true; }), std::nullopt);  // the file is being skipped
  // Returning the 512 taken before restores the full budget.
  release_memory_budget(budget, 512);
  EXPECT_EQ(budget.available(), 512u);
}

// A buffer handed back is the one the next read of a size it holds gets
// (the smallest such), memory and all; the waiting buffers stay within their
// count and byte bounds.
TEST(ReadBuffers, ReuseTheSmallestFittingBufferWithinBounds) {
  // At most 3 buffers and 12,000 bytes wait in the pool.
  ReadBuffers buffers(3, 12'000);
  const std::vector<std::uint8_t> fresh = buffers.take(64);
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(buffers.waiting(), 0u);

  std::vector<std::uint8_t> small(100, 7), medium(1'000, 7), large(10'000, 7);
  const void* medium_memory = medium.data();
  const void* large_memory = large.data();
  buffers.give_back(std::move(small));
  buffers.give_back(std::move(large));
  buffers.give_back(std::move(medium));
  buffers.give_back(std::vector<std::uint8_t>(50));  // a fourth: over the count
  EXPECT_EQ(buffers.waiting(), 3u);

  // Medium, at 1,000 bytes, is the smallest buffer holding 500; it is resized to 500 and keeps its
  // memory.
  const auto got = buffers.take(500);
  EXPECT_EQ(got.size(), 500u);
  EXPECT_EQ(static_cast<const void*>(got.data()), medium_memory);
  EXPECT_EQ(buffers.waiting(), 2u);

  const auto bigger = buffers.take(20'000);  // none holds it: a new buffer
  EXPECT_EQ(bigger.size(), 20'000u);
  EXPECT_EQ(buffers.waiting(), 2u);
  buffers.give_back(std::vector<std::uint8_t>(5'000));  // 100 + 10,000 + 5,000 is over the bytes
  EXPECT_EQ(buffers.waiting(), 2u);

  // Large, at 10,000 bytes, is now the only buffer holding 9,000, so its memory is reused at size
  // 9,000.
  const auto reused = buffers.take(9'000);
  EXPECT_EQ(static_cast<const void*>(reused.data()), large_memory);
  EXPECT_EQ(reused.size(), 9'000u);
}

class ThumbnailCheckTest : public morvane::catalog::testing::TempFolderTest {};

// A marker blocks new attempts only for its own format: the WebP marker leaves JPEG still needing
// a refresh.
TEST_F(ThumbnailCheckTest, AMarkerOfTheConfiguredFormatStopsNewAttempts) {
  const std::string uuid = "abcdef01-0000-4000-8000-000000000000";
  ThumbnailTarget target{uuid, "local", 0};
  EXPECT_TRUE(thumbnail_needs_refresh(dir(), ThumbnailFormat::WebP, target));
  auto key = thumbnail_blob_key(dir(), uuid, CacheImageKind::Thumbnail, ThumbnailFormat::WebP).value();
  std::filesystem::create_directories(key.parent_path());
  std::filesystem::create_directory(thumbnail_fail_marker_path(key));  // a folder is no marker
  EXPECT_TRUE(thumbnail_needs_refresh(dir(), ThumbnailFormat::WebP, target));
  std::filesystem::remove(thumbnail_fail_marker_path(key));
  // Only a regular file at the marker path counts, whatever it contains.
  std::ofstream(thumbnail_fail_marker_path(key)) << "broken";
  EXPECT_FALSE(thumbnail_needs_refresh(dir(), ThumbnailFormat::WebP, target));
  EXPECT_TRUE(thumbnail_needs_refresh(dir(), ThumbnailFormat::Jpeg, target));
}
