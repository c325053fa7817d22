// The protocol's millisecond clock and its two clock checks. The header
// grammar is strict on the gate (any oddity is "malformed"), lenient on a
// mesh client (an unreadable answer header is simply not checked).
#include "morvane/protocol/transport/clock_check.h"

#include <fmt/format.h>

#include <limits>

namespace morvane::protocol {

// Times before the epoch give 0; later times are cut down to whole milliseconds.
std::int64_t unix_time_ms_at(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since < system_clock::duration::zero()) return 0;
  return duration_cast<milliseconds>(since).count();
}

std::int64_t unix_time_ms() { return unix_time_ms_at(std::chrono::system_clock::now()); }

std::expected<void, std::string> check_clock_skew(std::int64_t other_ms, std::int64_t own_ms) {
  // The difference of two arbitrary 64-bit values needs more than 64 bits.
  const __int128 diff = static_cast<__int128>(other_ms) - static_cast<__int128>(own_ms);
  // Taking the absolute distance judges a clock ahead or behind alike. 128 bits also hold the
  // distance between the lowest and highest 64-bit values.
  const unsigned __int128 distance = diff < 0 ? static_cast<unsigned __int128>(-diff)
                                              : static_cast<unsigned __int128>(diff);
  if (distance <= static_cast<unsigned __int128>(kClockSkewLimitMs)) return {};
  // A difference of 12345 ms reads as 12.3 s. The limit is shown in whole seconds, by integer
  // division.
  const double seconds = static_cast<double>(distance) / 1000.0;
  return std::unexpected(fmt::format(
      "clock skew too large: the clocks differ by {:.1f} s (at most {} s are allowed)", seconds,
      kClockSkewLimitMs / 1000));
}

std::string clock_header_value(std::int64_t ms) { return fmt::format("{}", ms); }

// Accepts one optional sign followed by decimal digits only. So "+42" gives 42, while "", "-", "
// 42" and "4.2" give nothing.
std::optional<std::int64_t> parse_clock_header(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  if (value.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Refuses a digit that would take acc * 10 - digit below the lowest value. Division truncating
    // toward zero makes this bound exact.
    if (acc < (lowest + digit) / 10) return std::nullopt;
    acc = acc * 10 - digit;
  }
  if (negative) return acc;
  // 9223372036854775808 fits only as a negative value. Without a minus sign it has no positive
  // counterpart, so it is refused.
  if (acc == lowest) return std::nullopt;
  return -acc;
}

std::expected<void, ClockRejection> check_request_clock(std::optional<std::string_view> header,
                                                        std::int64_t own_ms) {
  // A request without the header is not clock-checked.
  if (!header) return {};
  const auto value = parse_clock_header(*header);
  // A header that does not parse is INVALID_ARGUMENT, while a readable one that is too far off is
  // FAILED_PRECONDITION.
  if (!value) return std::unexpected(ClockRejection{grpc::StatusCode::INVALID_ARGUMENT, "malformed clock header"});
  if (auto skew = check_clock_skew(*value, own_ms); !skew) {
    return std::unexpected(ClockRejection{grpc::StatusCode::FAILED_PRECONDITION, std::move(skew.error())});
  }
  return {};
}

std::expected<void, std::string> check_answer_clock(std::optional<std::string_view> header,
                                                    std::int64_t own_ms) {
  if (!header) return {};
  const auto value = parse_clock_header(*header);
  if (!value) return {};
  return check_clock_skew(*value, own_ms);
}

std::optional<std::string_view> find_clock_header(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  // When several entries share the key, multimap::find may return any one of them. The returned
  // view points into the metadata and is valid only as long as the metadata lives.
  const auto it = metadata.find(grpc::string_ref(kClockHeader.data(), kClockHeader.size()));
  if (it == metadata.end()) return std::nullopt;
  return std::string_view(it->second.data(), it->second.size());
}

}  // namespace morvane::protocol
