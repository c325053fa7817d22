// The text into which a failed call's status is turned where it is stored
// (an agent's last error, a command's error) or shown to the user:
//
//   code: '<description of the code>'[, message: "<message>"][, source: <cause>]
//
// The message is written as a double-quoted string with backslash escapes,
// so a message holding quotes, line breaks or control characters stays one
// unambiguous line. The source is only given where the caller has an
// underlying cause of its own.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace morvane::protocol {

// The fixed description of each of the 17 status codes; "Unknown error" for
// a number outside 0..16.
std::string_view status_code_description(int code);

// `text` as a double-quoted string: `"` and `\` escaped with a backslash,
// NUL, tab, line feed and carriage return as \0 \t \n \r, every other
// control character as \u{<lower-case hex>}; everything else unchanged.
std::string quoted_message(std::string_view text);

std::string status_text(int code, std::string_view message, std::string_view source = {});
std::string status_text(const grpc::Status& status, std::string_view source = {});

}  // namespace morvane::protocol
