// Per-stream queues behind the event hub.
#include "morvane/desktop/bridge/event_hub.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

namespace morvane::desktop {

struct EventStream::State {
  explicit State(std::chrono::milliseconds period) : keep_alive(period) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  // The reader holds an event that next() gave it and is writing it.
  bool on_event = false;
  // The hub is closing: what is queued still goes out, then the end.
  bool closing = false;
  // The reader is gone or too slow: nothing more goes out.
  bool dropped = false;
  std::chrono::milliseconds keep_alive;

  void drop_locked() {
    dropped = true;
    queue.clear();
    queued_bytes = 0;
  }
};

EventStream::Next EventStream::next() {
  std::unique_lock lock(state_->mutex);
  state_->on_event = false;
  state_->changed.wait_for(lock, state_->keep_alive,
                           [&] { return !state_->queue.empty() || state_->dropped || state_->closing; });
  if (state_->dropped) return {Next::Kind::Ended, {}};
  if (!state_->queue.empty()) {
    Next out{Next::Kind::Event, std::move(state_->queue.front())};
    state_->queue.pop_front();
    state_->queued_bytes -= out.text.size();
    state_->on_event = true;
    return out;
  }
  if (state_->closing) return {Next::Kind::Ended, {}};
  return {Next::Kind::KeepAlive, ": keep-alive\n\n"};
}

void EventStream::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->drop_locked();
  }
  state_->changed.notify_all();
}

bool EventStream::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

EventHub::EventHub(EventHubLimits limits) : limits_(limits) {}

EventHub::~EventHub() { close(); }

void EventHub::prune_locked() {
  std::erase_if(streams_, [](const std::shared_ptr<EventStream::State>& state) {
    std::lock_guard lock(state->mutex);
    return state->dropped;
  });
}

void EventHub::emit(std::string_view name, std::string_view json_text) {
  const std::string record = sse_record(name, json_text);
  // The hub's lock is held across all streams so that every stream sees
  // events in the order of the emit calls; each stream's own lock is only
  // ever held briefly by its reader, never across a write to the socket.
  std::lock_guard hub_lock(mutex_);
  if (closed_) return;
  for (const auto& state : streams_) {
    bool dropped_now = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->dropped || state->closing) continue;
      const std::size_t current = (state->on_event || state->queue.empty()) ? 0 : state->queue.front().size();
      const std::size_t behind = state->queued_bytes - current;
      if (!state->queue.empty() || state->on_event) {
        if (behind + record.size() > limits_.max_behind_bytes) {
          state->drop_locked();
          dropped_now = true;
        }
      }
      if (!dropped_now) {
        state->queue.push_back(record);
        state->queued_bytes += record.size();
      }
    }
    state->changed.notify_all();
  }
  prune_locked();
}

std::optional<EventStream> EventHub::open_stream() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  prune_locked();
  if (streams_.size() >= limits_.max_streams) return std::nullopt;
  auto state = std::make_shared<EventStream::State>(limits_.keep_alive);
  streams_.push_back(state);
  return EventStream(std::move(state));
}

void EventHub::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& state : streams_) {
    {
      std::lock_guard stream_lock(state->mutex);
      state->closing = true;
    }
    state->changed.notify_all();
  }
  streams_.clear();
}

std::size_t EventHub::open_streams() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), [](const auto& state) {
    std::lock_guard stream_lock(state->mutex);
    return !state->dropped;
  }));
}

std::string sse_record(std::string_view name, std::string_view json_text) {
  std::string out = "event: ";
  for (const char c : name) {
    if (c != '\n' && c != '\r') out.push_back(c);
  }
  out += '\n';
  // Each line of the payload is a data line of its own; a reader joins
  // them again with line breaks.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = json_text.find_first_of("\r\n", start);
    out += "data: ";
    out.append(json_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (json_text[end] == '\r' && start < json_text.size() && json_text[start] == '\n') ++start;
  }
  out += '\n';
  return out;
}

}  // namespace morvane::desktop
