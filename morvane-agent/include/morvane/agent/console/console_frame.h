// What every console handler shares: the request as the handlers see it
// (independent of the HTTP library), the answers, the JSON body reader and
// the field kinds.
//
// Answers are JSON written compactly with every object's keys in ascending
// byte order; refusals of the body reader are plain text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "morvane/agent/errors/agent_error.h"

namespace morvane::agent {

// Hands each received piece of the body to the sink until the body ends
// (true) or the sink refuses a piece or the connection fails (false).
using BodyChunkSink = std::function<bool(const char* data, std::size_t size)>;
using BodySource = std::function<bool(const BodyChunkSink& sink)>;

struct ConsoleRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after "?", empty when there is none
  std::optional<std::string> host;
  std::optional<std::string> token;         // x-morvane-token
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> declared_length;  // Content-Length, when given and a number
  BodySource body;  // empty when the request carries no body
};

struct ConsoleAnswer {
  int status = 200;
  std::string content_type;  // empty with an empty body
  std::string body;
};

inline constexpr std::size_t kMaxRequestBody = 2'097'152;
inline constexpr int kMaxJsonDepth = 128;

// Compact JSON; text that is not UTF-8 is written with U+FFFD in its place.
std::string write_json(const nlohmann::json& value);

ConsoleAnswer json_answer(const nlohmann::json& value);
// {"ok":true}
ConsoleAnswer json_ok();
// 400 {"error": text}
ConsoleAnswer json_error(std::string_view text);
// 400 {"error": message and causes joined by ": "}
ConsoleAnswer json_error_from(const AgentError& error);
// 400 {"error":"missing `<field>`"}
ConsoleAnswer missing_field(std::string_view field);
ConsoleAnswer text_answer(int status, std::string_view text);
ConsoleAnswer empty_answer(int status);

// "application/json" (parameters allowed) or application/<anything>+json.
bool is_json_content_type(std::string_view content_type);

// Reads the whole body as one JSON value (any value, not only an object),
// or the wrong-body answer: 415 without a JSON content type, 413 past
// kMaxRequestBody, 400 for a body that ends early or is not well-formed
// JSON nested at most kMaxJsonDepth levels.
std::expected<nlohmann::json, ConsoleAnswer> read_json_body(const ConsoleRequest& request);

// A member that is a JSON string, else nothing (also when `body` is no object).
std::optional<std::string> text_field(const nlohmann::json& body, std::string_view key);
// A member written as a non-negative integer that fits in 64 unsigned bits.
std::optional<std::uint64_t> count_field(const nlohmann::json& body, std::string_view key);

// The query's parameters, names to percent-decoded values.
using QueryParameters = std::map<std::string, std::string, std::less<>>;

// The named parameter as an unsigned number: decimal digits, optionally led
// by one "+", that fit in 64 bits; anything else (absent, empty, a sign
// alone, "-", another character, an overflow) gives `fallback`.
std::uint64_t query_number(const QueryParameters& query, std::string_view name, std::uint64_t fallback);

// What a handler answers when its work threw: nothing thrown leaves a
// handler, and the connection still gets an answer.
ConsoleAnswer work_failure_answer(std::string_view what);

}  // namespace morvane::agent
