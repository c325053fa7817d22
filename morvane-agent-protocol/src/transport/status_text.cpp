/*
 * Renders a gRPC status as one line, such as code: 'Internal error', message: "...", source: ....
 * The code becomes a fixed description. The message is quoted, with quotes, backslashes and
 * control characters escaped, and the source is appended as given. Escaping walks the message by
 * code point, but it decodes only two-byte UTF-8 sequences; every other byte passes through as it
 * is.
 */
#include "morvane/protocol/transport/status_text.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace morvane::protocol {
namespace {

// This is indexed by gRPC status code, from OK at 0 to UNAUTHENTICATED at 16.
constexpr std::array<std::string_view, 17> kDescriptions = {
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

// Decodes one UTF-8 sequence at `i`; an invalid byte reads as itself (a
// message that is not UTF-8 is still written, byte for byte).
std::uint32_t next_code_point(std::string_view text, std::size_t& i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto continuation = [&](std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  // Lead bytes C0 and C1 are left out because they could only start overlong forms. For example,
  // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. Three- and four-byte sequences are read one byte at a
  // time.
  if (b0 >= 0xC2 && b0 <= 0xDF && continuation(i + 1)) {
    length = 2;
    return ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
  }
  length = 1;
  return b0;
}

}  // namespace

std::string_view status_code_description(int code) {
  // Negative or unknown codes read as "Unknown error".
  if (code < 0 || code >= static_cast<int>(kDescriptions.size())) return kDescriptions[2];
  return kDescriptions[static_cast<std::size_t>(code)];
}

std::string quoted_message(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const std::uint32_t cp = next_code_point(text, i, length);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        // C0 controls, DEL and the C1 controls (two bytes in UTF-8).
        if (cp < 0x20 || cp == 0x7F || (length == 2 && cp >= 0x80 && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          // The original bytes are copied, not the decoded value.
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

std::string status_text(int code, std::string_view message, std::string_view source) {
  std::string out = "code: '";
  out += status_code_description(code);
  out += "'";
  // Empty parts are left out. Code 5 with message "no x" and no source gives: code: 'Some
  // requested entity was not found', message: "no x".
  if (!message.empty()) {
    out += ", message: ";
    out += quoted_message(message);
  }
  if (!source.empty()) {
    out += ", source: ";
    // The source is neither quoted nor escaped.
    out += source;
  }
  return out;
}

std::string status_text(const grpc::Status& status, std::string_view source) {
  return status_text(static_cast<int>(status.error_code()), status.error_message(), source);
}

}  // namespace morvane::protocol
