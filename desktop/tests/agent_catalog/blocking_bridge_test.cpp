// The blocking bridge: requests run on the caller's own thread, two media
// pool threads at once each get their own record from the real agent, and
// the threads that must never wait in it are refused.
#include "morvane/desktop/agent_catalog/blocking_bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "agent_catalog/catalogued_agent_fixture.h"
#include "morvane/base/executor/executor.h"
#include "morvane/desktop/agent_catalog/file_record_fetch.h"
#include "morvane/desktop/media/media_pool.h"

namespace morvane::desktop {
namespace {

class AgentCatalogBridgeTest : public testing::CataloguedAgentTest {};

}  // namespace

TEST(AgentCatalogBridge, RunsTheRequestOnTheCallersThreadAndReturnsItsOutput) {
  const auto caller = std::this_thread::get_id();
  EXPECT_FALSE(inside_agent_call());
  const auto out = block_on_agent_call([&]() -> std::expected<std::string, std::string> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(inside_agent_call());
    return std::unexpected(std::string("the request's own text"));
  });
  EXPECT_FALSE(inside_agent_call());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "the request's own text");
  // A move-only output comes back whole.
  auto owned = block_on_agent_call([] { return std::make_unique<int>(7); });
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 7);
}

TEST(AgentCatalogBridgeDeathTest, ThreadsThatMustNotWaitAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(block_on_agent_call([] { return block_on_agent_call([] { return 1; }); }),
               "already inside a bridge call");
  EXPECT_DEATH(
      {
        base::TaskPool pool(1);
        std::promise<void> ran;
        pool.post([&] {
          block_on_agent_call([] { return 1; });
          ran.set_value();
        });
        ran.get_future().wait();
      },
      "block_on_agent_call");
}

TEST_F(AgentCatalogBridgeTest, TwoMediaThreadsFetchTheirOwnRecordsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  auto pool = MediaPool::start(2);
  ASSERT_TRUE(pool) << pool.error();
  // Both requests are handed out before either is let go, so both threads
  // are inside the bridge together.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::promise<std::expected<MediaFileInfo, std::string>> photo, video;
  std::promise<void> photo_started, video_started;
  const auto fetch = [&](std::int64_t id, std::promise<void>& started,
                         std::promise<std::expected<MediaFileInfo, std::string>>& out) {
    return [&, id] {
      started.set_value();
      released.wait();
      out.set_value(block_on_agent_call([&] { return fetch_file_record_task(*state, id); }));
    };
  };
  ASSERT_TRUE((*pool)->post(fetch(photo_id, photo_started, photo)));
  ASSERT_TRUE((*pool)->post(fetch(video_id, video_started, video)));
  photo_started.get_future().wait();
  video_started.get_future().wait();
  go.set_value();
  const auto photo_info = photo.get_future().get();
  const auto video_info = video.get_future().get();
  ASSERT_TRUE(photo_info) << photo_info.error();
  ASSERT_TRUE(video_info) << video_info.error();
  EXPECT_EQ(photo_info->id, photo_id);
  EXPECT_EQ(photo_info->full_path, dir() / "pictures" / "photo.jpg");
  EXPECT_FALSE(photo_info->is_video);
  EXPECT_EQ(video_info->id, video_id);
  EXPECT_EQ(video_info->full_path, dir() / "pictures" / "clip.mp4");
  EXPECT_TRUE(video_info->is_video);
  (*pool)->shutdown();
}

}  // namespace morvane::desktop
