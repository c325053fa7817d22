// The JSON body reader's refusals and the field kinds of the handler frame.
#include "morvane/agent/console/console_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::agent {
namespace {

// Builds a POST to the folder-add path whose declared length matches the body, so each case varies
// only the content type and the bytes; read_json_body pulls the bytes through the request's body
// callback.
ConsoleRequest post(std::optional<std::string> content_type, std::string body) {
  ConsoleRequest request;
  request.method = "POST";
  request.path = "/api/folder/add";
  request.content_type = std::move(content_type);
  request.declared_length = body.size();
  // Capturing body by value keeps the bytes alive inside the callback after post returns.
  request.body = [body](const BodyChunkSink& sink) {
    // In pieces, as a connection delivers them.
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      // Sends at most 65536 bytes per call; a sink that returns false stops delivery and makes the
      // callback report failure, as a dropped connection would.
      if (!sink(body.data() + at, std::min<std::size_t>(65536, body.size() - at))) return false;
    }
    return true;
  };
  return request;
}

// Depth counts array levels: nested(3) is "[[[]]]", so the 128 and 129 cases sit on either side of
// the reader's nesting limit.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A JSON string literal of exactly `size` bytes.
std::string json_text_of_size(std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }

TEST(JsonBodyReader, RefusesWithTheFrameStatusesAndTexts) {
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::string body;
    int status;         // 0: accepted
    // Only a prefix is compared, because parse refusals append the parser's own detail after it.
    std::string prefix;  // of the plain-text refusal
  };
  const std::string wrong_type = "Expected request with `Content-Type: application/json`";
  const std::vector<Case> cases = {
      {"no content type, valid JSON", std::nullopt, "{}", 415, wrong_type},
      {"text/plain", "text/plain", "{}", 415, wrong_type},
      {"json with a charset", "application/json; charset=utf-8", "{}", 0, ""},
      {"a +json subtype", "application/merge-patch+json", "{}", 0, ""},
      {"a bare +json subtype", "application/+json", "{}", 415, wrong_type},
      {"an array passes the reader", "application/json", "[]", 0, ""},
      {"a string passes the reader", "application/json", "\"text\"", 0, ""},
      {"broken JSON", "application/json", "{\"path\":", 400, "Failed to parse the request body as JSON: "},
      {"trailing bytes", "application/json", "{} x", 400, "Failed to parse the request body as JSON: "},
      {"an empty body", "application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"invalid UTF-8 in a string", "application/json", "\"\xff\"", 400, "Failed to parse the request body as JSON: "},
      {"128 levels", "application/json", nested(128), 0, ""},
      {"129 levels", "application/json", nested(129), 400, "Failed to parse the request body as JSON: "},
      {"exactly 2 MiB", "application/json", json_text_of_size(kMaxRequestBody), 0, ""},
      {"2 MiB and a byte", "application/json", json_text_of_size(kMaxRequestBody + 1), 413,
       "Failed to buffer the request body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_json_body(post(c.content_type, c.body));
    // Accepted cases only check that a value came back; the reader does not judge the JSON's
    // shape, as the array and string cases show.
    if (c.status == 0) {
      EXPECT_TRUE(read.has_value());
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().status, c.status);
    EXPECT_EQ(read.error().content_type, "text/plain; charset=utf-8");
    // Every refusal is UTF-8 plain text, and the status tells the kinds apart: 415 for a wrong
    // type, 400 for bad or cut bytes, 413 for an oversized body.
    EXPECT_TRUE(read.error().body.starts_with(c.prefix)) << read.error().body;
  }
}

TEST(JsonBodyReader, ABodyThatEndsEarlyOrIsDeclaredTooLongIsRefused) {
  ConsoleRequest cut = post("application/json", "{}");
  // Delivers one byte of the two declared and then fails, so the reader must report a buffering
  // error with 400 rather than parse the lone brace.
  cut.body = [](const BodyChunkSink& sink) { return sink("{", 1) && false; };
  auto early = read_json_body(cut);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().status, 400);
  EXPECT_TRUE(early.error().body.starts_with("Failed to buffer the request body: ")) << early.error().body;

  ConsoleRequest declared = post("application/json", "{}");
  declared.declared_length = kMaxRequestBody + 1;
  bool read = false;
  // Records whether the body was ever pulled; the 413 must come from the declared length alone,
  // before any byte is read.
  declared.body = [&](const BodyChunkSink&) { return read = true; };
  auto refused = read_json_body(declared);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 413);
  EXPECT_FALSE(read);
}

TEST(FieldKinds, CountsAreNonNegativeIntegersAndTextsAreStrings) {
  // The parser stores 3600.0 as a floating-point number, so it is refused although its value is
  // whole; "huge" is the largest 64-bit unsigned value and "beyond" is one past it.
  const auto body = nlohmann::json::parse(
      R"({"whole":3600,"fraction":3600.0,"negative":-1,"quoted":"3600","null":null,"huge":18446744073709551615,
          "beyond":18446744073709551616,"name":"x","number":5})");
  EXPECT_EQ(count_field(body, "whole"), 3600u);
  EXPECT_EQ(count_field(body, "huge"), 18446744073709551615u);
  for (const char* key : {"fraction", "negative", "quoted", "null", "beyond", "absent"}) {
    EXPECT_EQ(count_field(body, key), std::nullopt) << key;
  }
  EXPECT_EQ(text_field(body, "name"), "x");
  EXPECT_EQ(text_field(body, "number"), std::nullopt);
  // A body that is not an object yields nothing instead of a text.
  EXPECT_EQ(text_field(nlohmann::json::array({"x"}), "name"), std::nullopt);
}

TEST(QueryNumber, TakesPlainDecimalDigitsAndOtherwiseTheFallback) {
  // A single leading plus and leading zeros are accepted; a minus, a space, an exponent, a second
  // sign or a value past the 64-bit range all give the fallback 99.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"25", 25},   {"+25", 25}, {"0", 0},  {"007", 7},   {"18446744073709551615", 18446744073709551615u},
      {"-25", 99},  {"-", 99},   {"+", 99}, {"", 99},     {"2x", 99},
      {" 25", 99},  {"++1", 99}, {"1e3", 99}, {"18446744073709551616", 99},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(query_number(QueryParameters{{"limit", text}}, "limit", 99), expected) << text;
  }
  // A missing key gives the fallback too, even when another key is present.
  EXPECT_EQ(query_number(QueryParameters{{"offset", "5"}}, "limit", 99), 99u);
}

TEST(Answers, ObjectsAreCompactWithKeysInByteOrderAndErrorsCarryTheirCauses) {
  nlohmann::json value = nlohmann::json::object();
  value["name"] = "n";
  value["agentId"] = "a";
  value["Zeta"] = 1;
  // Keys sort by byte value, so "Zeta" (capital Z, 0x5A) comes before "agentId" (lower-case a,
  // 0x61), and no spaces are written.
  EXPECT_EQ(json_answer(value).body, R"({"Zeta":1,"agentId":"a","name":"n"})");

  // Each wrap adds an outer cause; json_error_from joins them outermost first with ": " under one
  // error key, with status 400.
  const AgentError error = AgentError::other("innermost").wrap("middle").wrap("outer");
  const ConsoleAnswer answer = json_error_from(error);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body, R"({"error":"outer: middle: innermost"})");
  EXPECT_EQ(missing_field("path").body, R"({"error":"missing `path`"})");
  // Text that is not UTF-8 (a file name) still makes an answer.
  EXPECT_EQ(json_error("bad \xff name").body, "{\"error\":\"bad \xef\xbf\xbd name\"}");
}

}  // namespace
}  // namespace morvane::agent
