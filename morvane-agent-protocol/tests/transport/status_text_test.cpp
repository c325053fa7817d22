/*
 * Checks that status_text writes a gRPC status as "code: '<description>'", followed by an escaped,
 * double-quoted message and an unquoted source when these are non-empty. The first test runs codes
 * 0 to 16 through a grpc::Status and passes numbers outside that range to the integer overload.
 * The second test sends messages with quotes, backslashes, control characters, an embedded NUL and
 * non-ASCII text through code 16 and compares the whole text.
 */
#include <gtest/gtest.h>

#include "morvane/protocol/transport/status_text.h"

namespace morvane::protocol {
namespace {

TEST(StatusText, EveryCodeHasItsDescription) {
  const std::vector<std::string_view> descriptions = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  // The table needs exactly one entry per code from 0 to 16, so that the loop below always indexes
  // inside it.
  ASSERT_EQ(descriptions.size(), 17u);
  for (int code = 0; code < 17; ++code) {
    // An empty message leaves only the code part; for example, code 5 gives "code: 'Some requested
    // entity was not found'".
    const grpc::Status status(static_cast<grpc::StatusCode>(code), "");
    EXPECT_EQ(status_text(status), "code: '" + std::string(descriptions[static_cast<std::size_t>(code)]) + "'")
        << code;
  }
  // A number gRPC does not define reads as Unknown.
  EXPECT_EQ(status_text(17, ""), "code: 'Unknown error'");
  // Negative numbers fall to Unknown as well, not only numbers above 16.
  EXPECT_EQ(status_text(-1, ""), "code: 'Unknown error'");
}

TEST(StatusText, MessagesAreQuotedWithBackslashEscapes) {
  struct Case {
    std::string message;
    std::string source;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not paired", "", R"(code: 'Unauthenticated error', message: "not paired")"},
      {R"(say "hi")", "", R"(code: 'Unauthenticated error', message: "say \"hi\"")"},
      {R"(C:\photos)", "", R"(code: 'Unauthenticated error', message: "C:\\photos")"},
      {"a\nb\tc\rd", "", R"(code: 'Unauthenticated error', message: "a\nb\tc\rd")"},
      {std::string("nul\0here", 8), "", R"(code: 'Unauthenticated error', message: "nul\0here")"},
      {"bell\x07 esc\x1b del\x7f", "", R"(code: 'Unauthenticated error', message: "bell\u{7} esc\u{1b} del\u{7f}")"},
      {"c1 \xC2\x85 end", "", R"(code: 'Unauthenticated error', message: "c1 \u{85} end")"},
      {"Ünïcødé 写真 📷 it's", "", R"(code: 'Unauthenticated error', message: "Ünïcødé 写真 📷 it's")"},
      {"", "broken pipe", "code: 'Unauthenticated error', source: broken pipe"},
      {"closed", "connection reset", R"(code: 'Unauthenticated error', message: "closed", source: connection reset)"},
  };
  for (const auto& c : cases) {
    std::string text = status_text(16, c.message, c.source);
    // Code 16's description, shortened in the table above for width.
    const std::string long_form = "The request does not have valid authentication credentials";
    // If the long description were absent, find would return npos and replace would throw
    // std::out_of_range, so the test would fail rather than compare.
    text.replace(text.find(long_form), long_form.size(), "Unauthenticated error");
    EXPECT_EQ(text, c.text) << c.message;
  }
}

}  // namespace
}  // namespace morvane::protocol
