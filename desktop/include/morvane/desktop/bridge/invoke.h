// One command call from a page, as the bridge hands it to the dispatcher,
// and the channel through which its single answer goes back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::desktop {

// A command's one answer: the JSON text of its result, or the error text
// meant for the user (the page receives it as a JSON string).
struct CommandAnswer {
  bool ok = true;
  std::string body;
  // The name matched no command (the body says so).
  bool unknown_command = false;

  static CommandAnswer value(std::string json_text) { return {true, std::move(json_text)}; }
  static CommandAnswer error(std::string text) { return {false, std::move(text)}; }
  // "Command {name} not found".
  static CommandAnswer not_found(std::string_view name);
};

namespace detail {
struct AnswerSlot;
}

// Where a command's answer goes. Move-only, usable from any thread. The
// first answer counts and later ones are ignored. A channel that is
// dropped without an answer (a task that was lost or threw) answers
// "The command {name} ended without an answer.", so a page never waits
// for ever on a call that can no longer answer.
class AnswerChannel {
 public:
  // Goes nowhere: answers are dropped (for calls nobody waits on).
  AnswerChannel() = default;
  explicit AnswerChannel(std::shared_ptr<detail::AnswerSlot> slot, std::string command);
  AnswerChannel(AnswerChannel&&) noexcept = default;
  AnswerChannel& operator=(AnswerChannel&& other) noexcept;
  AnswerChannel(const AnswerChannel&) = delete;
  AnswerChannel& operator=(const AnswerChannel&) = delete;
  ~AnswerChannel();

  // The result, already written as JSON text ("null" for an empty result).
  void resolve(std::string json_text);
  void reject(std::string error_text);
  void answer(CommandAnswer answer);
  // True once this channel has answered (or was moved from).
  bool answered() const { return !slot_; }

 private:
  std::shared_ptr<detail::AnswerSlot> slot_;
  std::string command_;
};

// The arguments of a call: one JSON value (normally an object) or the raw
// bytes of an application/octet-stream body.
using InvokePayload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Invoke {
  std::string name;
  InvokePayload payload = nlohmann::json::object();
  AnswerChannel answer;

  bool is_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(payload); }
  // The JSON arguments; null for a raw byte payload.
  const nlohmann::json& arguments() const;
};

// The waiting side of a channel: whoever sent the call waits here.
class PendingAnswer {
 public:
  // A connected pair for `command`.
  static std::pair<AnswerChannel, PendingAnswer> make(std::string command);

  // Blocks until the answer arrives or `abandon` is called (then nullopt).
  std::optional<CommandAnswer> wait();
  // Wakes a waiter without an answer: the program is closing. Safe from
  // any thread, before or during wait().
  void abandon();
  std::shared_ptr<detail::AnswerSlot> slot() const { return slot_; }

 private:
  explicit PendingAnswer(std::shared_ptr<detail::AnswerSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::AnswerSlot> slot_;
};

}  // namespace morvane::desktop
