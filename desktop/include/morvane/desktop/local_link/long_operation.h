// Long operations over the local link: work the agent reports progress on
// while it runs (imports, the duplicate scan, the file searches, reference
// rules).
//
// The request goes over the streaming method RunChunked: a header without
// the parameters, the parameter text in slices of at most 1 MiB, then the
// end marker, written by the call's own write side at most one item ahead.
// A service that answers Unimplemented gets the same request over Run,
// parameters inline. The answer stream carries progress objects, which are
// handed to the caller's sink unchanged, and the answer, whole or in pieces
// that are joined in one buffer and read once at the end marker.
//
// The caller's cancel flag is read before every wait for the next item, and
// no wait lasts longer than 250 ms, so a raised flag ends the operation
// with "cancelled" within about a quarter of a second. Every early end
// cancels the call, which is how the service learns of it.
//
// Like local_call, this blocks its thread: never on a task-pool thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/desktop/local_link/local_link.h"

namespace morvane::desktop {

class EventHub;

inline constexpr std::size_t kParamsSliceBytes = 1'048'576;
inline constexpr std::chrono::milliseconds kCancelCheckInterval{250};

inline constexpr std::string_view kOperationCancelled = "cancelled";
inline constexpr std::string_view kAgentStoppedWithoutAnswer = "the agent stopped without an answer";
inline constexpr std::string_view kInvalidResultMarker = "the agent sent an invalid result marker";

// Receives each progress object the service reports, in arrival order.
using LocalProgressSink = std::function<void(const nlohmann::json&)>;

// Hands one progress object to the page as the event `job-progress`.
void forward_agent_progress(EventHub& hub, const nlohmann::json& progress);

// The RunChunked request stream for one request, made one item at a time:
// the header (the request without its parameters), the parameter bytes in
// slices of 1 to kParamsSliceBytes bytes (none for an empty text), then
// params_end true; nullopt after that.
class ChunkedRequestFeed {
 public:
  explicit ChunkedRequestFeed(const protocol::pb::LocalRequest& request);
  std::optional<protocol::pb::LocalChunk> next();

 private:
  protocol::pb::LocalRequest header_;
  std::string params_;
  std::size_t sent_ = 0;
  enum class Step { header, params, end, done } step_ = Step::header;
};

// Runs `operation` to its answer: the answer's JSON value, or one text for
// the user (the connector's, a status message, "cancelled", "the agent
// stopped without an answer", "the agent sent an invalid result marker" or
// the JSON reader's message). `folders` are sent as given.
std::expected<nlohmann::json, std::string> run_local_operation(std::string_view operation,
                                                               const std::vector<LocalFolder>& folders,
                                                               const nlohmann::json& params,
                                                               const std::atomic<bool>& cancel,
                                                               const LocalProgressSink& on_progress);

}  // namespace morvane::desktop
