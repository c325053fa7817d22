// The generic single-answer catalogue request to the agent on this
// computer: reconcile the library's folders with the agent's, send one
// `Call` with the operation, the folder list and the parameters, and decode
// the answer into the caller's record.
//
// Failures are one text for the user. The reconciliation's and the link's
// texts pass through unchanged; only a decoding failure is framed, as
// "the agent's answer to <operation>: <message>".
//
// The call blocks its thread for the link's I/O (see local_link.h): run it
// on the blocking pool, a media pool thread or through block_on_agent_call.
#pragma once

#include <atomic>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "morvane/desktop/local_link/long_operation.h"

namespace morvane::desktop {

class AppState;

// "the agent's answer to <operation>: <message>".
std::string agent_answer_error(std::string_view operation, std::string_view message);

// Reconciliation, then the link's call; the agent's parsed answer.
std::expected<nlohmann::json, std::string> agent_catalog_answer(AppState& state, std::string_view operation,
                                                                const nlohmann::json& params);

// `decode` takes the parsed answer and returns std::expected<Record,
// std::string> (the decoding message).
template <class Decode>
auto call_agent_catalog(AppState& state, std::string_view operation, const nlohmann::json& params, Decode&& decode)
    -> std::expected<typename std::invoke_result_t<Decode, const nlohmann::json&>::value_type, std::string> {
  auto answer = agent_catalog_answer(state, operation, params);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto record = std::forward<Decode>(decode)(static_cast<const nlohmann::json&>(*answer));
  if (!record) return std::unexpected(agent_answer_error(operation, record.error()));
  return std::move(*record);
}

// The long-operation form: the library's folders when the operation sends
// them (reconciled first; an operation the table does not know sends them
// too), then run_local_operation with the caller's cancel flag and progress
// sink.
std::expected<nlohmann::json, std::string> agent_operation_answer(AppState& state, std::string_view operation,
                                                                  const nlohmann::json& params,
                                                                  const std::atomic<bool>& cancel,
                                                                  const LocalProgressSink& on_progress);

// A long operation decoded into the caller's record, failures worded as
// call_agent_catalog words them.
template <class Decode>
auto run_local_operation(AppState& state, std::string_view operation, const nlohmann::json& params,
                         const std::atomic<bool>& cancel, const LocalProgressSink& on_progress, Decode&& decode)
    -> std::expected<typename std::invoke_result_t<Decode, const nlohmann::json&>::value_type, std::string> {
  auto answer = agent_operation_answer(state, operation, params, cancel, on_progress);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto record = std::forward<Decode>(decode)(static_cast<const nlohmann::json&>(*answer));
  if (!record) return std::unexpected(agent_answer_error(operation, record.error()));
  return std::move(*record);
}

}  // namespace morvane::desktop
