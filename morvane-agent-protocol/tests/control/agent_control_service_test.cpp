// What the bodies' interface gives every body: the failure status of a task
// that did not finish, the in-memory chunk source, and the call context's
// metadata lookups.
#include <gtest/gtest.h>

#include <stdexcept>

#include "morvane/protocol/control/agent_control_service.h"

namespace morvane::protocol {
namespace {

TEST(AgentControlService, TaskFailureStatus) {
  using Kind = TaskFailure::Kind;
  const std::vector<std::pair<TaskFailure, std::string>> cases = {
      {{7, Kind::Panicked, "index out of range"}, "task 7 panicked with message \"index out of range\""},
      {{8, Kind::Panicked, "say \"hi\"\\\n\tnow\x01\x7f é"},
       "task 8 panicked with message \"say \\\"hi\\\"\\\\\\n\\tnow\\u{1}\\u{7f} é\""},
      {{9, Kind::Panicked, ""}, "task 9 panicked with message \"\""},
      {{10, Kind::Panicked, std::nullopt}, "task 10 panicked"},
      {{11, Kind::Cancelled, "ignored"}, "task 11 was cancelled"},
  };
  for (const auto& [failure, text] : cases) {
    const auto status = join_error_status(failure);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), text);
  }

  // Runs `thrower`; any exception is turned into a failure for task 3, and a thrower that does not
  // throw yields a default TaskFailure.
  auto caught = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return current_exception_failure(3);
    }
    return TaskFailure{};
  };
  // An exception derived from std::exception gives its `what()` text as the message.
  EXPECT_EQ(caught([] { throw std::runtime_error("disk full"); }).message, "disk full");
  // A thrown value that is not an exception still counts as Panicked, but carries no message.
  const auto odd = caught([] { throw 42; });
  EXPECT_EQ(odd.task_id, 3u);
  EXPECT_EQ(odd.kind, TaskFailure::Kind::Panicked);
  EXPECT_FALSE(odd.message.has_value());
}

// Each chunk comes out once, in order, wrapped in two optionals: the outer one for success and the
// inner one for "a chunk follows".
TEST(AgentControlService, ChunkSourceHandsOutEveryChunkThenEnds) {
  std::vector<pb::BlobChunk> chunks(3);
  for (int i = 0; i < 3; ++i) chunks[i].set_offset(static_cast<std::uint64_t>(i));
  auto source = make_chunk_source(std::move(chunks));
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto item = source->next();
    ASSERT_TRUE(item.has_value() && item->has_value());
    EXPECT_EQ((*item)->offset(), i);
  }
  // Once the chunks run out, `next` keeps reporting the end (success with an empty inner optional)
  // rather than an error, however often it is called.
  for (int again = 0; again < 2; ++again) {
    auto end = source->next();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(AgentControlService, DefaultBodiesAnswerUnimplementedAndContextReadsMetadata) {
  AgentControlService service;
  CallContext call;
  // The clock header appears twice, and `clock_header` answers with the first value, "12".
  call.metadata = {{"x-morvane-time", "12"}, {"x-morvane-time", "13"}, {"user-agent", "grpc-c++"}};
  EXPECT_EQ(call.clock_header(), "12");
  EXPECT_EQ(call.metadata_value("user-agent"), "grpc-c++");
  // A key absent from the metadata yields nullopt, not an empty string.
  EXPECT_EQ(call.metadata_value("te"), std::nullopt);
  // With no cancel flag the call counts as not cancelled; once the shared flag is attached, its
  // value (true here) decides.
  EXPECT_FALSE(call.cancelled());
  auto flag = std::make_shared<std::atomic<bool>>(true);
  call.cancel_flag = flag;
  EXPECT_TRUE(call.cancelled());

  // A default-constructed service answers every body with UNIMPLEMENTED and the message "<Method>
  // is not available on this agent yet".
  const auto state = service.get_state(call, pb::StateRequest());
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  const auto blob = service.pull_blob(call, pb::BlobRequest());
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().error_message(), "PullBlob is not available on this agent yet");
}

}  // namespace
}  // namespace morvane::protocol
