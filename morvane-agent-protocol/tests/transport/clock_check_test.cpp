// The millisecond clock, the clock header and the skew test.
#include <gtest/gtest.h>

#include <limits>

#include "morvane/protocol/transport/clock_check.h"

namespace morvane::protocol {
namespace {

// The int64 extremes show that the skew check and the header parser work over the whole range
// without signed overflow.
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// Times are in milliseconds and the limit of 5 s is inclusive: 10000 against 5000 differs by
// exactly 5000 ms and passes, while 10001 fails yet prints 5.0 s, because 5.001 rounds to one
// decimal.
TEST(ClockCheck, SkewLimitAndText) {
  struct Case {
    std::int64_t other, own;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {10'000, 5'000, std::nullopt},
      {5'000, 10'000, std::nullopt},
      {10'001, 5'000, "clock skew too large: the clocks differ by 5.0 s (at most 5 s are allowed)"},
      {0, 7'300, "clock skew too large: the clocks differ by 7.3 s (at most 5 s are allowed)"},
      // One decimal, halves to even.
      {0, 5'250, "clock skew too large: the clocks differ by 5.2 s (at most 5 s are allowed)"},
      {5'750, 0, "clock skew too large: the clocks differ by 5.8 s (at most 5 s are allowed)"},
      {12'345, 0, "clock skew too large: the clocks differ by 12.3 s (at most 5 s are allowed)"},
  };
  // The extremes do not overflow.
  EXPECT_FALSE(check_clock_skew(kMax, kMin).has_value());
  // Both argument orders are checked, since the difference counts either way.
  EXPECT_FALSE(check_clock_skew(kMin, kMax).has_value());
  for (const auto& c : cases) {
    const auto result = check_clock_skew(c.other, c.own);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.other << " " << c.own;
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << c.other << " " << c.own;
    }
  }
}

// The parser accepts an optional single sign and leading zeros, and rejects whitespace, exponents,
// fractions, non-ASCII text and any value one past either int64 end.
TEST(ClockCheck, HeaderGrammar) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1734000000123", 1734000000123},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1e3", std::nullopt},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"\t5", std::nullopt},
      {"\xd9\xa3", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_clock_header(text), value) << "'" << text << "'";
  EXPECT_EQ(clock_header_value(-12), "-12");
  // The header writer's output parses back even at the most negative value.
  EXPECT_EQ(parse_clock_header(clock_header_value(kMin)), kMin);
}

TEST(ClockCheck, RequestGateAndMeshClient) {
  const std::int64_t now = 1'734'000'000'000;
  // A request without the header passes unchecked; a leading plus sign with 4000 ms of skew passes
  // too.
  EXPECT_TRUE(check_request_clock(std::nullopt, now).has_value());
  EXPECT_TRUE(check_request_clock("+1734000004000", now).has_value());

  auto malformed = check_request_clock("", now);
  ASSERT_FALSE(malformed.has_value());
  // A header that does not parse is INVALID_ARGUMENT, while a readable but skewed one is
  // FAILED_PRECONDITION.
  EXPECT_EQ(malformed.error().code, grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(malformed.error().message, "malformed clock header");

  auto skewed = check_request_clock("1734000010000", now);
  ASSERT_FALSE(skewed.has_value());
  EXPECT_EQ(skewed.error().code, grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(skewed.error().status().error_message(),
            "clock skew too large: the clocks differ by 10.0 s (at most 5 s are allowed)");

  // A header at the far end of the range against a current clock: refused
  // with the whole distance, no overflow.
  auto far = check_request_clock("-9223372036854775808", now);
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().code, grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(far.error().message,
            "clock skew too large: the clocks differ by 9223373770854776.0 s (at most 5 s are allowed)");
  auto far_now = check_request_clock("-9223372036854775807", unix_time_ms());
  ASSERT_FALSE(far_now.has_value());
  EXPECT_EQ(far_now.error().code, grpc::StatusCode::FAILED_PRECONDITION);

  // A mesh client ignores what it cannot read, and fails only on a readable skew.
  EXPECT_TRUE(check_answer_clock(std::nullopt, now).has_value());
  EXPECT_TRUE(check_answer_clock("", now).has_value());
  EXPECT_TRUE(check_answer_clock("soon", now).has_value());
  EXPECT_FALSE(check_answer_clock("0", now).has_value());
}

TEST(ClockCheck, MillisecondsSince1970) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // Times before the epoch clamp to 0, and microseconds are dropped: 1999 µs reads as 1 ms.
  EXPECT_EQ(unix_time_ms_at(epoch - milliseconds(1)), 0);
  EXPECT_EQ(unix_time_ms_at(epoch - hours(24 * 365)), 0);
  EXPECT_EQ(unix_time_ms_at(epoch + microseconds(1999)), 1);
  EXPECT_EQ(unix_time_ms_at(epoch + seconds(1'700'000'000) + microseconds(123'999)), 1'700'000'000'123);
  // A clock stuck before 1970 reads 0 and so fails against any correct peer.
  EXPECT_FALSE(check_clock_skew(0, 1'700'000'000'000).has_value());
  // The live clock must read later than the fixed time used just above.
  EXPECT_GT(unix_time_ms(), 1'700'000'000'000);
}

}  // namespace
}  // namespace morvane::protocol
