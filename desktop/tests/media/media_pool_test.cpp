/*
 * Checks how many media threads a pool gets for a given processor count, and how a started pool
 * behaves. The live thread names are read from /proc/self/task, so what is compared is the
 * kernel's view and not the pool's own account. Pools are started with MediaPool::start, given
 * work with post and ended with shutdown. After shutdown no prefixed thread may remain and post
 * refuses work.
 */
#include "morvane/desktop/media/media_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

// The names of this process's media threads, as the kernel lists them.
std::vector<std::string> media_thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Only names with the media prefix count, so the test runner's own threads are ignored.
    // Sorting removes the kernel's listing order.
    if (name.starts_with(kMediaThreadPrefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MediaPoolSize, OneProcessorIsLeftToTheRestBetweenTwoAndEightThreads) {
  struct Case {
    std::optional<std::size_t> processors;
    std::size_t threads;
  } cases[] = {{1, 2}, {2, 2}, {3, 2}, {4, 3}, {5, 4}, {9, 8}, {64, 8}, {0, 2}, {std::nullopt, 3}};
  // One processor is left over and the result is held between 2 and 8: 5 processors give 4
  // threads, 64 give 8, 1 or 0 give 2, and an unknown count gives 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processors ? std::to_string(*c.processors) : "unknown");
    EXPECT_EQ(media_pool_size(c.processors), c.threads);
  }
  const auto here = logical_processors();
  ASSERT_TRUE(here);
  EXPECT_GE(*here, 1u);
}

TEST(MediaPoolThreads, NamedFromZeroAsTheKernelShowsThem) {
  for (std::size_t processors : {1, 2, 3, 4, 9}) {
    SCOPED_TRACE(processors);
    const std::size_t size = media_pool_size(processors);
    auto pool = MediaPool::start(size);
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_EQ((*pool)->thread_count(), size);
    std::vector<std::string> want;
    for (std::size_t i = 0; i < size; ++i) want.push_back(std::string(kMediaThreadPrefix) + std::to_string(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(media_thread_names(), want);
    (*pool)->shutdown();
    EXPECT_TRUE(media_thread_names().empty());
  }
}

TEST(MediaPoolThreads, RunsEveryAcceptedTaskAndSurvivesOneThatThrows) {
  auto pool = MediaPool::start(2);
  ASSERT_TRUE(pool) << pool.error();
  std::atomic<int> ran{0};
  std::promise<std::string> where;
  // The throwing task is posted first, so the 50 counting tasks after it show that the pool keeps
  // running past an exception.
  EXPECT_TRUE((*pool)->post([] { throw std::runtime_error("bad request"); }));
  EXPECT_TRUE((*pool)->post([&] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    where.set_value(name);
  }));
  for (int i = 0; i < 50; ++i) EXPECT_TRUE((*pool)->post([&] { ++ran; }));
  EXPECT_TRUE(where.get_future().get().starts_with(kMediaThreadPrefix));
  (*pool)->shutdown();
  EXPECT_EQ(ran.load(), 50) << "shutdown runs what was accepted";
  EXPECT_FALSE((*pool)->post([] {}));
  // After shutdown, post returns false for an empty task as well as for a real one.
  EXPECT_FALSE((*pool)->post(nullptr));
}

TEST(MediaPoolThreads, AThreadThatCannotStartFailsTheStartAndStopsTheOthers) {
  // Makes the thread with index 2 fail to start once, so two threads are already up when the
  // failure comes.
  media_pool_testing::fail_next_start_at_thread(2);
  auto failed = MediaPool::start(4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot start media thread media-proto-2: Resource temporarily unavailable");
  EXPECT_TRUE(media_thread_names().empty()) << "the two threads started are stopped";
  auto next = MediaPool::start(2);
  ASSERT_TRUE(next) << "the failure was for one start only";
}

}  // namespace
}  // namespace morvane::desktop
