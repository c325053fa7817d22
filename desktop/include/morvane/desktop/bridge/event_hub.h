// The backend's events to every page: each open server-sent-events stream
// has its own queue, and emitting only appends to those queues, so no
// emitter ever waits for a reader. A reader that falls too far behind is
// dropped instead of holding memory without bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::desktop {

struct EventHubLimits {
  // Streams open at once; more are refused.
  std::size_t max_streams = 16;
  // How far a reader may be behind, not counting the event it is on (one
  // event, such as a whole duplicate result, may be larger than this).
  std::size_t max_behind_bytes = 4u << 20;
  // A comment goes out this often on an idle stream, so dead readers are found.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
};

// One reader's stream, as the serving side sees it.
class EventStream {
 public:
  struct Next {
    enum class Kind { Event, KeepAlive, Ended } kind = Kind::Ended;
    std::string text;  // the bytes to write: a whole event or a comment
  };
  // Waits for the next event (up to the keep-alive period). Ended when the
  // stream was closed (hub closing, reader dropped) and nothing is left.
  Next next();
  // The serving side lost the reader (a write failed).
  void close();
  bool closed() const;

  struct State;
  explicit EventStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class EventHub {
 public:
  explicit EventHub(EventHubLimits limits = {});
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Sends the event `name` with its JSON payload (one JSON text) to every
  // open stream, in the order of emit calls; never blocks on a reader. Safe
  // from any thread.
  void emit(std::string_view name, std::string_view json_text);

  // A new stream, or nullopt when max_streams are open or the hub is closed.
  std::optional<EventStream> open_stream();
  // Ends every stream (each reader gets what was queued before, then the
  // end) and refuses new ones.
  void close();
  std::size_t open_streams() const;
  const EventHubLimits& limits() const { return limits_; }

 private:
  void prune_locked();

  EventHubLimits limits_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::shared_ptr<EventStream::State>> streams_;
};

// An event as a server-sent-events record: "event: <name>", one "data:"
// line per line of the payload, then a blank line.
std::string sse_record(std::string_view name, std::string_view json_text);

}  // namespace morvane::desktop
