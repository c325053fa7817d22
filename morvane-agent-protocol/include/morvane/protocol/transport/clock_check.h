// Protocol time: the millisecond clock, the clock header `x-morvane-time`
// and the clock-skew test.
//
// A mesh client stamps every request with its clock; the agent's server
// stamps the answers of PullFolder, ListHeldFolders and Notify. The desktop
// never sends the header, so its requests skip the check.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

namespace morvane::protocol {

inline constexpr std::string_view kClockHeader = "x-morvane-time";
// The largest difference, both ways, between two clocks that still pass.
inline constexpr std::int64_t kClockSkewLimitMs = 5000;

// Milliseconds since 1970 from the precise wall clock, truncated; 0 for a
// clock that reads earlier than 1970, never negative.
std::int64_t unix_time_ms();
std::int64_t unix_time_ms_at(std::chrono::system_clock::time_point t);

// Passes when the clocks differ by at most 5000 ms; otherwise "clock skew too
// large: the clocks differ by 7.3 s (at most 5 s are allowed)".
std::expected<void, std::string> check_clock_skew(std::int64_t other_ms, std::int64_t own_ms);

// The header value for a clock reading: its decimal text.
std::string clock_header_value(std::int64_t ms);

// Reads a header value: an optional "+" or "-", then one or more digits,
// nothing else, within the signed 64-bit range. None for anything else.
std::optional<std::int64_t> parse_clock_header(std::string_view value);

struct ClockRejection {
  grpc::StatusCode code;  // INVALID_ARGUMENT or FAILED_PRECONDITION
  std::string message;
  grpc::Status status() const { return grpc::Status(code, message); }
};

// The request gate's check. An absent header passes; a present one that
// does not read fails with InvalidArgument "malformed clock header"; a
// readable one too far from `own_ms` fails with FailedPrecondition and the
// skew text.
std::expected<void, ClockRejection> check_request_clock(std::optional<std::string_view> header,
                                                        std::int64_t own_ms);

// A mesh client's check of an answer's header: only a readable value that
// fails the skew test fails (with the skew text); an absent or unreadable
// header is ignored.
std::expected<void, std::string> check_answer_clock(std::optional<std::string_view> header,
                                                    std::int64_t own_ms);

// The clock header among a call's metadata (client metadata on the server,
// server initial metadata on the client); the first one when repeated.
std::optional<std::string_view> find_clock_header(
    const std::multimap<grpc::string_ref, grpc::string_ref>& metadata);

}  // namespace morvane::protocol
