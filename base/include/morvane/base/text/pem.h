// PEM text as both programs write and read it. Written items use base64 lines
// of 64 characters with CR LF after every line, the last one included, and
// no header fields; OpenSSL and grpc++ both read that form. The reader takes
// the first item of a text strictly and names what is wrong with it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::base {

struct PemItem {
  std::string label;
  std::vector<std::uint8_t> der;
};

std::string encode_pem(std::string_view label, std::span<const std::uint8_t> der);

// The first item of `text`. Failures read "PEM error: " and the reason:
// "missing BEGIN tag", "missing END tag", "missing data", "malformedframing",
// "mismatching BEGIN ("a") and END ("b") tags", or "invalid data: ",
// "invalid header: ", "invalid utf-8 value: " with the detail.
std::expected<PemItem, std::string> decode_pem(std::string_view text);

}  // namespace morvane::base
