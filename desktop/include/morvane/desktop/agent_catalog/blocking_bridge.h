// Lets a synchronous worker wait for one request to the agent on this
// computer and take its result as an ordinary return value.
//
// The link's calls already block their thread while gRPC does the I/O, so
// the bridge is the request itself, run on the caller's thread: no thread,
// pool or task is made per request, and the result needs no hand-over.
// Any number of threads may be inside the bridge at once, each with its own
// request; the bridge keeps no state but a mark on the calling thread.
//
// Callers are blocking-pool tasks (the swap and rules workers) and media
// pool threads. A call from a task-pool thread, whose threads must never
// block, or from a thread already inside a bridge call is a programming
// error that ends the program.
#pragma once

#include <type_traits>
#include <utility>

namespace morvane::desktop {

namespace bridge_detail {

// Marks the calling thread as inside a bridge call, after the refusals
// above; the mark is cleared when the object goes.
class BridgeCallMark {
 public:
  BridgeCallMark();
  ~BridgeCallMark();
  BridgeCallMark(const BridgeCallMark&) = delete;
  BridgeCallMark& operator=(const BridgeCallMark&) = delete;
};

}  // namespace bridge_detail

// True while the calling thread is inside block_on_agent_call.
bool inside_agent_call();

// Runs `request` (a callable without arguments) to its end on this thread
// and returns its output unchanged.
template <class Request>
std::invoke_result_t<Request> block_on_agent_call(Request&& request) {
  bridge_detail::BridgeCallMark mark;
  return std::forward<Request>(request)();
}

}  // namespace morvane::desktop
