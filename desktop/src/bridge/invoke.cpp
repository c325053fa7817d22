// The answer channel: one slot shared by the command and whoever waits.
#include "morvane/desktop/bridge/invoke.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

namespace morvane::desktop {

namespace detail {
struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<CommandAnswer> answer;
  bool abandoned = false;

  // Only the first answer is kept; every later put is ignored. So the error put by a destructor
  // never replaces a real answer.
  void put(CommandAnswer value) {
    {
      std::lock_guard lock(mutex);
      if (answer) return;
      answer = std::move(value);
    }
    changed.notify_all();
  }
};
}  // namespace detail

// Builds a failed answer whose text names the command.
CommandAnswer CommandAnswer::not_found(std::string_view name) {
  return {false, fmt::format("Command {} not found", name), true};
}

AnswerChannel::AnswerChannel(std::shared_ptr<detail::AnswerSlot> slot, std::string command)
    : slot_(std::move(slot)), command_(std::move(command)) {}

// Assigning over a channel that still holds a slot settles that slot with an error first, so its
// waiter is never left blocked.
AnswerChannel& AnswerChannel::operator=(AnswerChannel&& other) noexcept {
  if (this != &other) {
    // A channel replaced before it answered still owes its caller an answer.
    if (slot_) slot_->put(CommandAnswer::error(fmt::format("The command {} ended without an answer.", command_)));
    slot_ = std::move(other.slot_);
    command_ = std::move(other.command_);
  }
  return *this;
}

AnswerChannel::~AnswerChannel() {
  // A channel that is destroyed without answering fills its slot with an error, which wakes the
  // handler waiting on it.
  if (slot_) slot_->put(CommandAnswer::error(fmt::format("The command {} ended without an answer.", command_)));
}

void AnswerChannel::answer(CommandAnswer value) {
  if (!slot_) return;
  slot_->put(std::move(value));
  // Resetting the slot makes later answers and the destructor do nothing for this call.
  slot_.reset();
}

void AnswerChannel::resolve(std::string json_text) { answer(CommandAnswer::value(std::move(json_text))); }

void AnswerChannel::reject(std::string error_text) { answer(CommandAnswer::error(std::move(error_text))); }

const nlohmann::json& Invoke::arguments() const {
  // A binary payload has no JSON arguments. This static null value is returned for it, and the
  // reference stays valid.
  static const nlohmann::json null_value;
  if (const auto* value = std::get_if<nlohmann::json>(&payload)) return *value;
  return null_value;
}

std::pair<AnswerChannel, PendingAnswer> PendingAnswer::make(std::string command) {
  auto slot = std::make_shared<detail::AnswerSlot>();
  return {AnswerChannel(slot, std::move(command)), PendingAnswer(slot)};
}

std::optional<CommandAnswer> PendingAnswer::wait() {
  std::unique_lock lock(slot_->mutex);
  // Returns when an answer exists or the slot was abandoned. An answer that came first still wins
  // over abandonment.
  slot_->changed.wait(lock, [&] { return slot_->answer.has_value() || slot_->abandoned; });
  return slot_->answer;
}

void PendingAnswer::abandon() {
  {
    std::lock_guard lock(slot_->mutex);
    slot_->abandoned = true;
  }
  slot_->changed.notify_all();
}

}  // namespace morvane::desktop
