/*
 * Writes and reads one PEM item. encode_pem frames the bytes between BEGIN and END tag lines, as
 * base64 lines of 64 characters with CRLF endings. decode_pem takes the first BEGIN tag, reads its
 * label up to the closing dashes and finds the next END tag, and requires both labels to be UTF-8
 * and equal. It rejects text after the begin dashes on that line and any line holding a colon,
 * then drops all whitespace and decodes the rest as base64. Text before the BEGIN tag and after
 * the END label is not examined.
 */
#include "morvane/base/text/pem.h"


#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "morvane/base/text/base64.h"
#include "morvane/base/text/utf8.h"

namespace morvane::base {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kLineChars = 64;
// 64 characters carry 64 / 4 * 3 = 48 bytes, so every line but the last is full.
constexpr std::size_t kBytesPerLine = kLineChars / 4 * 3;

std::unexpected<std::string> pem_error(std::string_view reason) {
  return std::unexpected(fmt::format("PEM error: {}", reason));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The label that starts at `at` and runs to the closing dashes on the same
// line; nullopt when the line has none.
std::optional<std::string_view> label_at(std::string_view text, std::size_t at) {
  // The dashes are searched for anywhere further on, and the newline check below keeps a label
  // from running onto another line.
  const std::size_t end = text.find(kDashes, at);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view label = text.substr(at, end - at);
  if (label.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return label;
}

}  // namespace

std::string encode_pem(std::string_view label, std::span<const std::uint8_t> der) {
  std::string out = fmt::format("-----BEGIN {}-----\r\n", label);
  // An empty `der` writes only the two tag lines.
  for (std::size_t at = 0; at < der.size(); at += kBytesPerLine) {
    out += to_base64(der.subspan(at, std::min(kBytesPerLine, der.size() - at)));
    out += "\r\n";
  }
  out += fmt::format("-----END {}-----\r\n", label);
  return out;
}

std::expected<PemItem, std::string> decode_pem(std::string_view text) {
  const std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return pem_error("missing BEGIN tag");
  const auto begin_label = label_at(text, begin + kBegin.size());
  if (!begin_label) return pem_error("malformedframing");

  // This points just past the label's closing dashes: for "-----BEGIN KEY-----" it is begin + 11 +
  // 3 + 5.
  const std::size_t body_at = begin + kBegin.size() + begin_label->size() + kDashes.size();
  // The search starts at body_at, so an END tag before the BEGIN is never matched.
  const std::size_t end = text.find(kEnd, body_at);
  if (end == std::string_view::npos) return pem_error("missing END tag");
  const auto end_label = label_at(text, end + kEnd.size());
  if (!end_label) return pem_error("malformedframing");

  if (!is_valid_utf8(*begin_label)) return pem_error("invalid utf-8 value: the BEGIN label is not UTF-8");
  if (!is_valid_utf8(*end_label)) return pem_error("invalid utf-8 value: the END label is not UTF-8");
  if (*begin_label != *end_label) {
    return pem_error(fmt::format("mismatching BEGIN (\"{}\") and END (\"{}\") tags", *begin_label, *end_label));
  }

  // The begin line must end where its dashes do; anything after them on the
  // same line means the frame is not a PEM begin line.
  std::string_view body = text.substr(body_at, end - body_at);
  const std::size_t first_break = body.find('\n');
  // "-----BEGIN KEY-----x" fails here, while a trailing "\r" before the newline is allowed.
  for (char c : body.substr(0, first_break == std::string_view::npos ? body.size() : first_break)) {
    if (!is_space(c)) return pem_error("malformedframing");
  }

  std::string base64;
  base64.reserve(body.size());
  std::size_t line_start = 0;
  // The `<=` lets a last line with no newline be read. A body ending in '\n' gets one more, empty
  // line.
  while (line_start <= body.size()) {
    std::size_t line_end = body.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = body.size();
    const std::string_view line = body.substr(line_start, line_end - line_start);
    if (line.find(':') != std::string_view::npos) {
      // Header fields mark legacy encrypted or annotated keys; the agent never
      // writes them and reads only plain items.
      std::string shown(line);
      while (!shown.empty() && is_space(shown.back())) shown.pop_back();
      return pem_error(fmt::format("invalid header: {}", shown));
    }
    for (char c : line) {
      if (!is_space(c)) base64.push_back(c);
    }
    line_start = line_end + 1;
  }
  // A body made only of whitespace ends up here.
  if (base64.empty()) return pem_error("missing data");
  auto der = from_base64(base64);
  if (!der) return pem_error("invalid data: the lines between BEGIN and END are not base64");
  return PemItem{std::string(*begin_label), std::move(*der)};
}

}  // namespace morvane::base
