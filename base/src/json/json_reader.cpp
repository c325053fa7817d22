/*
 * Parses strict JSON into nlohmann json or ordered_json without recursion. An explicit stack of
 * frames holds the arrays and objects still open, so nesting is limited by options.max_depth
 * rather than by the call stack. read pushes a frame for each opening bracket and hands each
 * scalar to complete. complete places the value in the top frame, consumes the following comma or
 * closing bracket, and moves each finished container up into its parent. Failures carry only a
 * byte offset, which locate turns into a line and column once at the end.
 */
#include "morvane/base/json/json_reader.h"
#include "morvane/base/text/utf8.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace morvane::base {

std::string JsonReadError::message() const { return fmt::format("{} at line {} column {}", what, line, column); }

namespace {

// Only the four JSON whitespace characters count, so a form feed between tokens is an error.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of one well-formed UTF-8 sequence at `at`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char lead = b(0);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  // The lead ranges leave out C0, C1 and F5 to FF, which can only begin overlong or out-of-range
  // sequences.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid.
  if (at + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 80, which decodes to 0, below 0x800. It also refuses
  // code points above U+10FFFF and the UTF-16 surrogate halves.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

struct Failure {
  std::string what;
  // A byte offset into the text; locate works out the line and column.
  std::size_t offset;
};

template <class Json>
class Reader {
  static constexpr bool kOrdered = std::is_same_v<Json, nlohmann::ordered_json>;

  struct Frame {
    Json value;
    bool object = false;
    // Holds the pending member name from member_key until insert uses it.
    std::string key;
    // Where each key sits in an ordered object, so that neither the repeat
    // check nor the insertion walks the members (a long object would
    // otherwise cost quadratic time).
    std::unordered_map<std::string, std::size_t> index;
  };

 public:
  // Keeps a view of the text, so the text must outlive the reader.
  Reader(std::string_view text, const JsonReadOptions& options) : s_(text), options_(options) {}

  // For "[1,{}]", the '[' pushes an array frame and the 1 goes to complete, which stops after the
  // comma. The '{' then pushes an object frame that closes at once, and complete appends the empty
  // object, pops the array at ']' and sets the result.
  std::expected<Json, Failure> read() {
    skip_space();
    while (true) {
      if (pos_ < s_.size() && (s_[pos_] == '{' || s_[pos_] == '[')) {
        const bool object = s_[pos_] == '{';
        // The check runs before the push, so a max_depth of 2 accepts "[[1]]" and refuses
        // "[[[1]]]".
        if (stack_.size() >= options_.max_depth) {
          return fail(fmt::format("nesting deeper than {}", options_.max_depth), pos_);
        }
        ++pos_;
        Frame frame;
        frame.object = object;
        frame.value = object ? Json::object() : Json::array();
        stack_.push_back(std::move(frame));
        skip_space();
        if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          Json done = std::move(stack_.back().value);
          stack_.pop_back();
          if (auto r = complete(std::move(done)); !r) return std::unexpected(r.error());
          else if (*r) break;
          continue;
        }
        if (object) {
          // In a non-empty object the first key is read here, so the next pass starts at its
          // value.
          if (auto r = member_key(); !r) return std::unexpected(r.error());
        }
        continue;
      }
      auto scalar = read_scalar();
      if (!scalar) return std::unexpected(scalar.error());
      auto r = complete(std::move(*scalar));
      if (!r) return std::unexpected(r.error());
      if (*r) break;
    }
    skip_space();
    // "1 2", for example, fails at the '2'.
    if (pos_ != s_.size()) return fail("text after the value: " + found(), pos_);
    // The result is moved out, so a Reader is used once.
    return std::move(result_);
  }

 private:
  std::unexpected<Failure> fail(std::string what, std::size_t at) { return std::unexpected(Failure{std::move(what), at}); }

  std::string found() const {
    if (pos_ >= s_.size()) return "end of text";
    const auto c = static_cast<unsigned char>(s_[pos_]);
    // Bytes that cannot be printed are shown in hex, so control and UTF-8 bytes do not garble the
    // message.
    if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
    return fmt::format("byte 0x{:02X}", c);
  }

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  // Puts a finished value into its container, or makes it the result.
  // Answers true when the whole top-level value is finished.
  std::expected<bool, Failure> complete(Json value) {
    // The loop closes containers in a cascade. In "[[1]]" the inner ']' pops the inner array, and
    // the next pass adds it to the outer array.
    while (true) {
      if (stack_.empty()) {
        result_ = std::move(value);
        return true;
      }
      Frame& top = stack_.back();
      if (top.object) {
        insert(top, std::move(value));
      } else {
        top.value.push_back(std::move(value));
      }
      skip_space();
      const char close = top.object ? '}' : ']';
      // After a comma the caller must find a value. "[1,]" therefore fails in read_scalar at the
      // ']', and "{"a":1,}" fails in member_key.
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        skip_space();
        if (top.object) {
          if (auto r = member_key(); !r) return std::unexpected(r.error());
        }
        return false;
      }
      if (pos_ < s_.size() && s_[pos_] == close) {
        ++pos_;
        value = std::move(top.value);
        stack_.pop_back();
        continue;
      }
      // The error points at the unexpected character.
      return fail(fmt::format("expected ',' or '{}' but found {}", close, found()), pos_);
    }
  }

  // When repeats are allowed, the last value wins. The ordered form keeps the key at its first
  // position.
  void insert(Frame& frame, Json value) {
    auto& members = frame.value.template get_ref<typename Json::object_t&>();
    if constexpr (kOrdered) {
      // Appending directly to the member vector keeps each index entry equal to the item's
      // position.
      auto& items = static_cast<std::vector<std::pair<const std::string, Json>>&>(members);
      auto [it, fresh] = frame.index.try_emplace(frame.key, items.size());
      if (fresh) {
        items.emplace_back(std::move(frame.key), std::move(value));
      } else {
        items[it->second].second = std::move(value);
      }
    } else {
      members.insert_or_assign(std::move(frame.key), std::move(value));
    }
  }

  // The ordered form uses the side index; the unordered form uses the object's own lookup.
  bool has_key(const Frame& frame, const std::string& key) const {
    if constexpr (kOrdered) {
      return frame.index.contains(key);
    } else {
      return frame.value.contains(key);
    }
  }

  // Reads `"key" :` and leaves the position at the member's value.
  std::expected<void, Failure> member_key() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a string key but found " + found(), pos_);
    const std::size_t at = pos_;
    auto key = read_string();
    if (!key) return std::unexpected(key.error());
    Frame& top = stack_.back();
    if (options_.repeated_keys == RepeatedKeys::refuse && has_key(top, *key)) {
      // The key is quoted and escaped for the message, and the error points at its opening quote.
      return fail(fmt::format("repeated key {}", nlohmann::json(*key).dump(-1, ' ', false,
                                                                        nlohmann::json::error_handler_t::replace)),
                  at);
    }
    top.key = std::move(*key);
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':' but found " + found(), pos_);
    ++pos_;
    skip_space();
    return {};
  }

  std::expected<Json, Failure> read_scalar() {
    if (pos_ >= s_.size()) return fail("expected a value but found end of text", pos_);
    const char c = s_[pos_];
    if (c == '"') {
      auto text = read_string();
      if (!text) return std::unexpected(text.error());
      return Json(std::move(*text));
    }
    if (c == '-' || is_digit(c)) return read_number();
    // Literals are matched by prefix, so "trueish" reads true and then fails at the 'i' wherever
    // the caller expects a separator or the end.
    for (auto [word, value] : {std::pair<std::string_view, Json>{"true", Json(true)}, {"false", Json(false)},
                               {"null", Json(nullptr)}}) {
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return value;
      }
    }
    return fail("expected a value but found " + found(), pos_);
  }

  std::expected<Json, Failure> read_number() {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    // A leading zero stands alone. "01" reads 0 and then fails at the '1' in the caller, and "-"
    // or "1." fails here.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (pos_ < s_.size() && is_digit(s_[pos_])) {
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    } else {
      return fail("expected a digit but found " + found(), pos_);
    }
    bool whole = true;
    bool negative_exponent = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      whole = false;
      ++pos_;
      if (pos_ >= s_.size() || !is_digit(s_[pos_])) return fail("expected a digit but found " + found(), pos_);
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      whole = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) negative_exponent = s_[pos_++] == '-';
      if (pos_ >= s_.size() || !is_digit(s_[pos_])) return fail("expected a digit but found " + found(), pos_);
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // Whole negatives go to int64 and other whole numbers to uint64. "-9223372036854775809" or
    // "18446744073709551616" overflows and falls through to a double.
    if (whole) {
      if (negative) {
        std::int64_t v = 0;
        if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) {
          return Json(static_cast<typename Json::number_integer_t>(v));
        }
      } else {
        std::uint64_t v = 0;
        if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) {
          return Json(static_cast<typename Json::number_unsigned_t>(v));
        }
      }
      // A whole number beyond 64 bits is still a number, just not an integer.
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Too small to tell from zero is zero; too large has no value at all.
      const bool underflow = negative_exponent || s_.substr(start + (negative ? 1 : 0), 1) == "0";
      if (!underflow) return fail("number out of range", start);
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last) {
      return fail("number out of range", start);
    }
    return Json(static_cast<typename Json::number_float_t>(d));
  }

  // Starts at the opening quote and returns the decoded bytes. Raw control characters are refused,
  // ASCII is copied, and other bytes must form complete UTF-8 sequences, which are copied
  // unchanged.
  std::expected<std::string, Failure> read_string() {
    const std::size_t open = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return fail("unterminated string", open);
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        if (auto r = read_escape(out); !r) return std::unexpected(r.error());
        continue;
      }
      if (c < 0x20) return fail(fmt::format("control character 0x{:02X} in a string", c), pos_);
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const std::size_t len = utf8_sequence(s_, pos_);
      if (len == 0) return fail("invalid UTF-8 in a string", pos_);
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  // Reads exactly four hex digits of either case at `at` without moving pos_.
  std::expected<std::uint32_t, Failure> read_hex4(std::size_t at) {
    if (at + 4 > s_.size()) return fail("incomplete \\u escape", at);
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char h = s_[at + i];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return fail("invalid \\u escape", at + i);
    }
    return v;
  }

  std::expected<void, Failure> read_escape(std::string& out) {
    const std::size_t at = pos_;
    // A backslash as the last byte leaves the string unterminated.
    if (pos_ + 1 >= s_.size()) return fail("unterminated string", at);
    const char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: return fail("invalid escape", at);
    }
    auto unit = read_hex4(pos_);
    if (!unit) return std::unexpected(unit.error());
    pos_ += 4;
    std::uint32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired surrogate in \\u escape", at);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.substr(pos_, 2) != "\\u") return fail("unpaired surrogate in \\u escape", at);
      auto low = read_hex4(pos_ + 2);
      if (!low) return std::unexpected(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return fail("unpaired surrogate in \\u escape", at);
      pos_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
  }

  std::string_view s_;
  JsonReadOptions options_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  Json result_;
};

// The line advances at each '\n' before the offset. The column starts at 1 and skips UTF-8
// continuation bytes, so it counts characters: a two-byte "é" adds 1.
JsonReadError locate(std::string_view text, Failure failure) {
  JsonReadError error;
  error.what = std::move(failure.what);
  error.offset = failure.offset;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < failure.offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < failure.offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  error.column = column;
  return error;
}

}  // namespace

template <class Json>
std::expected<Json, JsonReadError> read_json_as(std::string_view text, const JsonReadOptions& options) {
  auto value = Reader<Json>(text, options).read();
  // A parser failure is converted here into a JsonReadError with a line and column.
  if (!value) return std::unexpected(locate(text, std::move(value.error())));
  return std::move(*value);
}

// Only these two Json types are instantiated in this file.
template std::expected<nlohmann::json, JsonReadError> read_json_as<nlohmann::json>(std::string_view,
                                                                                   const JsonReadOptions&);
template std::expected<nlohmann::ordered_json, JsonReadError> read_json_as<nlohmann::ordered_json>(
    std::string_view, const JsonReadOptions&);

}  // namespace morvane::base
