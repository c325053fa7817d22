// What every operation of the local catalogue service shares: its error
// (a status kind and a sentence the desktop's page shows), the call it
// runs for, and the readers of its JSON parameters.
//
// Parameters are one JSON object: absent, empty or "null" text means {}.
// Keys the operation does not know are ignored; a required key that is
// missing, or a value of the wrong JSON type, is an invalid argument that
// names the key. Integers must be written as integers (5.0 is not one).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/agent/state/agent_store.h"
#include "morvane/catalog/database/catalog_error.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

using LocalJson = nlohmann::ordered_json;

struct LocalError {
  enum class Code { InvalidArgument, NotFound, ResourceExhausted, Unavailable, Internal, Cancelled };
  Code code = Code::Internal;
  std::string message;

  static LocalError invalid(std::string message) { return {Code::InvalidArgument, std::move(message)}; }
  static LocalError not_found(std::string message) { return {Code::NotFound, std::move(message)}; }
  static LocalError internal(std::string message) { return {Code::Internal, std::move(message)}; }
  static LocalError cancelled() { return {Code::Cancelled, "the operation was cancelled"}; }
  // A catalogue failure: cancelled when the statement was interrupted by
  // the call's cancel, else the catalogue error's text.
  static LocalError from_catalog(const catalog::CatalogError& error);
};

template <class T>
using LocalResult = std::expected<T, LocalError>;

// What the service knows for all calls.
struct LocalServiceContext {
  AgentStore store;
  std::string agent_id;  // this agent's own id: its folders are owner 0
};

// One running operation.
struct LocalCall {
  const LocalServiceContext& service;
  std::string operation;
  std::vector<protocol::pb::LocalFolder> folders;
  LocalJson params;  // always an object
  std::shared_ptr<std::atomic<bool>> cancel;
  // Sends one progress object on a stream; does nothing on Call.
  std::function<void(const LocalJson&)> progress;

  bool cancelled() const { return cancel->load(std::memory_order_acquire); }
};

// The parameter text as an object, by base's strict reader (nesting at
// most 128 levels).
LocalResult<LocalJson> read_local_params(std::string_view operation, std::string_view text);

// Readers of one key of the parameters. `required` refuses an absent key;
// a null value reads as absent for the optional forms only.
LocalResult<std::int64_t> int_param(const LocalCall& call, std::string_view key);
LocalResult<std::optional<std::int64_t>> optional_int_param(const LocalCall& call, std::string_view key);
LocalResult<std::optional<std::string>> optional_text_param(const LocalCall& call, std::string_view key);
LocalResult<std::string> text_param(const LocalCall& call, std::string_view key);
// An absent or null flag is false.
LocalResult<bool> flag_param(const LocalCall& call, std::string_view key);

// Integer checks for values found inside parameters (array elements).
bool is_json_integer(const LocalJson& value);
std::optional<std::int64_t> json_int64(const LocalJson& value);

using LocalOperation = std::function<LocalResult<LocalJson>(LocalCall&)>;

// The operation of that name, or null.
const LocalOperation* find_local_operation(std::string_view name);

}  // namespace morvane::agent
