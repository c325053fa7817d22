/*
 * Tests EventHub through the bridge's /events stream. The fixture serves a bridge with hub_ and a
 * handler that answers null. Each test opens EventReaders and waits for ": open" before emitting,
 * so every reader is registered before its first event. The tests cover one shared order across
 * concurrent emitters, dropping a stalled reader, a single event above the allowance, the
 * sixteen-stream cap, closing that ends streams, and sse_record's format.
 */
#include "morvane/desktop/bridge/event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane/desktop/bridge/bridge_server.h"
#include "support/bridge_client.h"
#include "support/wait_helpers.h"

namespace morvane::desktop {
namespace {

using morvane::test_support::eventually;
using testing::EventReader;
using testing::Page;

class EventStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = BridgeServer::bind();
    ASSERT_TRUE(bound) << bound.error();
    bridge_ = std::move(*bound);
    page_ = Page{bridge_->secret().port, bridge_->secret().token};
    ASSERT_TRUE(bridge_->serve([](Invoke invoke) { invoke.answer.resolve("null"); }, hub_));
  }
  void TearDown() override {
    // The hub is closed before the bridge stops; the last test shows that close ends the open
    // streams.
    hub_.close();
    bridge_->stop(std::chrono::seconds(10));
  }

  // Gives {"n":<n>,"pad":"<padding x's>"}; the padding only sets the event's size.
  std::string payload(int n, std::size_t padding = 0) const {
    return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(padding, 'x') + "\"}";
  }
  static std::vector<int> numbers(const std::vector<std::string>& data) {
    std::vector<int> out;
    // substr(5) skips the five characters {"n": and stoi stops at the comma, so payload(42) reads
    // back as 42.
    for (const auto& d : data) out.push_back(std::stoi(d.substr(5)));
    return out;
  }

  EventHub hub_;
  std::unique_ptr<BridgeServer> bridge_;
  Page page_;
};

TEST_F(EventStreamTest, EventsReachEveryStreamInOrder) {
  std::vector<std::unique_ptr<EventReader>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::make_unique<EventReader>(page_));
    ASSERT_TRUE(readers.back()->read_until(": open"));
  }
  // Two emitters at once: each stream sees the same order.
  std::thread other([&] {
    for (int n = 1000; n < 1050; ++n) hub_.emit("tick", payload(n));
  });
  for (int n = 0; n < 50; ++n) hub_.emit("tick", payload(n));
  other.join();
  // Emitted after both emitters finish, so it is the last event on every stream and marks where
  // reading stops.
  hub_.emit("tick", payload(9999));

  std::vector<int> first;
  for (auto& reader : readers) {
    ASSERT_TRUE(reader->read_until("{\"n\":9999,"));
    const std::vector<int> seen = numbers(reader->data_of("tick"));
    // 50 events from this thread, 50 from the other and the 9999 marker.
    ASSERT_EQ(seen.size(), 101u);
    if (first.empty()) first = seen;
    EXPECT_EQ(seen, first);
  }
  // Each emitter's own events keep their order.
  std::vector<int> own, others;
  for (int n : first) (n < 1000 ? own : others).push_back(n);
  EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
  // The 9999 marker sits last in others and is left out of the check.
  EXPECT_TRUE(std::is_sorted(others.begin(), others.end() - 1));
}

TEST_F(EventStreamTest, AStalledReaderIsDroppedWhileTheEmitterGoesOn) {
  EventReader live(page_);
  EventReader stalled(page_);
  ASSERT_TRUE(live.read_until(": open"));
  ASSERT_TRUE(stalled.read_until(": open"));

  // 100 events of 256 KiB: far more than the stalled reader's socket and
  // its 4 MiB allowance hold. The emitter waits only for the live reader.
  constexpr int kEvents = 100;
  for (int n = 0; n < kEvents; ++n) {
    hub_.emit("big", payload(n, 256 * 1024));
    // Each event is read on the live stream before the next is emitted, so only the stalled reader
    // falls behind.
    ASSERT_TRUE(live.read_until("{\"n\":" + std::to_string(n) + ","));
  }
  EXPECT_EQ(numbers(live.data_of("big")).size(), static_cast<std::size_t>(kEvents));
  EXPECT_TRUE(eventually([&] { return hub_.open_streams() == 1; }));

  // The stalled reader gets a prefix of the events, in order, then its end.
  ASSERT_TRUE(stalled.read_to_end());
  const std::vector<int> got = numbers(stalled.data_of("big"));
  EXPECT_LT(got.size(), static_cast<std::size_t>(kEvents));
  // got[i] == i means the prefix has no gap and no reordering.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));

  // The live reader still receives.
  hub_.emit("big", payload(kEvents));
  EXPECT_TRUE(live.read_until("{\"n\":" + std::to_string(kEvents) + ","));
}

TEST_F(EventStreamTest, OneEventLargerThanTheAllowanceStillGoesOut) {
  EventReader reader(page_);
  ASSERT_TRUE(reader.read_until(": open"));
  // 6 MiB of padding, more than the 4 MiB allowance on its own.
  hub_.emit("result", payload(1, 6u << 20));
  EXPECT_TRUE(reader.read_until("{\"n\":1,"));
  // The closing quote and brace followed by the blank line that ends an SSE record show that the
  // whole event arrived.
  EXPECT_TRUE(reader.read_until("\"}\n\n"));
  EXPECT_EQ(hub_.open_streams(), 1u);
}

TEST_F(EventStreamTest, SixteenStreamsAtMostAndClosingEndsThem) {
  std::vector<std::unique_ptr<EventReader>> readers;
  for (int i = 0; i < 16; ++i) {
    readers.push_back(std::make_unique<EventReader>(page_));
    ASSERT_TRUE(readers.back()->read_until(": open"));
  }
  const auto refused = testing::http(
      page_.port, {"GET", "/events", {{"Host", page_.host()}, {"X-Morvane-Token", page_.token}}, {}});
  // The seventeenth stream is refused with 503.
  EXPECT_EQ(refused.status, 503);

  // A stream that ends frees its place.
  readers.pop_back();
  EXPECT_TRUE(eventually([&] {
    hub_.emit("ping", "null");  // finds the closed connection
    return hub_.open_streams() == 15;
  }));
  EventReader again(page_);
  EXPECT_TRUE(again.read_until(": open"));

  hub_.emit("last", "{\"n\":1}");
  hub_.close();
  for (auto& reader : readers) {
    ASSERT_TRUE(reader->read_to_end());
    // After close, each stream must hold exactly one "last" record and then reach its end.
    EXPECT_EQ(reader->data_of("last").size(), 1u);
  }
}

TEST(SseRecord, EveryPayloadLineIsADataLine) {
  EXPECT_EQ(sse_record("job-progress", "{\"a\":1}"), "event: job-progress\ndata: {\"a\":1}\n\n");
  // Newlines are removed from the event name, and each data line, split at \n or \r\n, gets a
  // data: prefix of its own.
  EXPECT_EQ(sse_record("x\ny", "1\n2\r\n3"), "event: xy\ndata: 1\ndata: 2\ndata: 3\n\n");
}

}  // namespace
}  // namespace morvane::desktop
