/*
 * Converts duplicate-scan records (RuleStep, DupMember, DupGroup, DupResult) to and from compact
 * JSON text. Each record type has one static field table that pairs a JSON key with a member
 * pointer, a presence rule and read/write closures. Writing walks that table in order, and reading
 * matches incoming keys against it. Reader is a single-pass cursor that tracks the byte position
 * and nesting depth and builds DupJsonError values with a line and a column. The typed read_value
 * overloads and read_fields drive the Reader, and read_whole also requires that nothing but
 * whitespace follows the record.
 */
#include "morvane/catalog/duplicates/dup_records.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include "morvane/base/text/utf8.h"

namespace morvane::catalog {
namespace {

// ---------------------------------------------------------------- writing

void write_double(std::string& out, double v) {
  // JSON has no literal for NaN or infinity, so non-finite values are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // to_chars with no format argument gives the shortest text that round-trips, which easily fits
  // in 64 bytes.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  out += s;
  // A whole value such as 3.0 comes out as "3", so ".0" is appended to keep it looking like a
  // float; "1e+20" already has an 'e' and is left alone.
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Quotes, backslashes and bytes below 0x20 are escaped, and bytes from 0x80 up are copied raw, so
// UTF-8 passes through unchanged.
void write_text(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void write_value(std::string& out, std::int64_t v) { out += std::to_string(v); }
void write_value(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void write_value(std::string& out, double v) { write_double(out, v); }
void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_value(std::string& out, const std::string& v) { write_text(out, v); }
// The kind is written as its name string, which is the plain-string form that
// read_value(MatchKind) accepts.
void write_value(std::string& out, MatchKind v) { write_text(out, match_kind_name(v)); }
template <class T>
void write_value(std::string& out, const std::optional<T>& v) {
  if (v) {
    write_value(out, *v);
  } else {
    out += "null";
  }
}
// std::map iterates in key order, so the object's keys come out sorted; non-finite values become
// null through write_double.
void write_value(std::string& out, const std::map<std::string, double>& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    write_text(out, k);
    out += ':';
    write_double(out, v);
  }
  out += '}';
}
// These forward declarations let the vector template below resolve element overloads for record
// types, which are defined after the field tables.
void write_value(std::string& out, const RuleStep& v);
void write_value(std::string& out, const DupMember& v);
void write_value(std::string& out, const DupGroup& v);
template <class T>
void write_value(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write_value(out, list[i]);
  }
  out += ']';
}

// ---------------------------------------------------------------- reading

using Status = std::expected<void, DupJsonError>;

// A single-pass reader straight from the text into the records.
class Reader {
 public:
  // Only a view is held, so the caller's text must outlive the Reader.
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }

  DupJsonError error_at(std::string message, std::size_t consumed) const {
    DupJsonError e{std::move(message), 1, 0};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < consumed && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++e.line;
        line_start = i + 1;
      }
    }
    e.column = consumed - line_start;
    return e;
  }
  // After what was consumed so far.
  std::unexpected<DupJsonError> fail(std::string message) const { return std::unexpected(error_at(std::move(message), pos_)); }
  // At the next character, which counts as read.
  std::unexpected<DupJsonError> fail_peek(std::string message) const {
    return std::unexpected(error_at(std::move(message), pos_ < text_.size() ? pos_ + 1 : pos_));
  }

  // Only the four JSON whitespace characters are skipped.
  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  std::optional<char> peek() const {
    if (pos_ < text_.size()) return text_[pos_];
    return std::nullopt;
  }
  // There is no bounds check here; every caller has peeked first.
  void eat() { ++pos_; }

  // depth_ counts open containers and is raised before the check, so at most 127 levels can nest.
  // Every successful enter must be paired with leave.
  Status enter() {
    if (++depth_ >= kMaxDepth) return fail("recursion limit exceeded");
    return {};
  }
  void leave() { --depth_; }

  // Matches the rest of a literal after its first letter was eaten. Running out of text gives an
  // EOF message, and a wrong character is reported at that character.
  Status ident(std::string_view rest) {
    for (char want : rest) {
      if (pos_ >= text_.size()) return fail("EOF while parsing a value");
      if (text_[pos_] != want) return fail_peek("expected ident");
      ++pos_;
    }
    return {};
  }

  // A number token, at a '-' or digit.
  struct Number {
    enum Kind { neg, pos, flt } kind;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
  };
  // Follows the JSON number grammar: an optional minus, no leading zeros, and at least one digit
  // after '.' and after the exponent marker or its sign.
  std::expected<Number, DupJsonError> number() {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      eat();
    }
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (!digit()) return pos_ >= text_.size() ? fail("EOF while parsing a value") : fail_peek("invalid number");
    if (text_[pos_] == '0') {
      eat();
      // A zero followed by more digits is rejected, so "012" fails at the '1'.
      if (digit()) return fail_peek("invalid number");
    } else {
      while (digit()) eat();
    }
    bool is_float = false;
    if (peek() == '.') {
      eat();
      is_float = true;
      if (!digit()) return pos_ >= text_.size() ? fail("EOF while parsing a value") : fail_peek("invalid number");
      while (digit()) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
      eat();
      is_float = true;
      if (peek() == '+' || peek() == '-') eat();
      if (!digit()) return pos_ >= text_.size() ? fail("EOF while parsing a value") : fail_peek("invalid number");
      while (digit()) eat();
    }
    std::string_view token = text_.substr(start, pos_ - start);
    Number n{Number::flt};
    // Integers are parsed as int64 when negative and as uint64 otherwise. "-0" parses to 0 and is
    // classed as pos. A failed parse, such as on overflow, falls through to the double path below.
    if (!is_float) {
      if (negative) {
        auto r = std::from_chars(token.data(), token.data() + token.size(), n.i);
        if (r.ec == std::errc()) {
          n.kind = n.i < 0 ? Number::neg : Number::pos;
          n.u = static_cast<std::uint64_t>(n.i);
          return n;
        }
      } else {
        auto r = std::from_chars(token.data(), token.data() + token.size(), n.u);
        if (r.ec == std::errc()) {
          n.kind = Number::pos;
          return n;
        }
      }
    }
    // Integers beyond 64 bits are read as floats, like any fraction.
    auto r = std::from_chars(token.data(), token.data() + token.size(), n.f);
    // An integer like 18446744073709551616 overflows uint64 and is read here as a double. A value
    // such as 1e400 does not fit a double and is reported as out of range.
    if (r.ec != std::errc() || !std::isfinite(n.f)) return fail("number out of range");
    n.kind = Number::flt;
    return n;
  }

  // After the opening quote.
  Status string_body(std::string& out) {
    out.clear();
    while (true) {
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      ++pos_;
      if (c == '"') return {};
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          std::uint32_t code = *cp;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
              return fail("unexpected end of hex escape");
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return fail("lone leading surrogate in hex escape");
          }
          base::append_utf8(out, code);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  // Skips one well-formed value of any kind.
  Status skip_value() {
    skip_ws();
    auto c = peek();
    if (!c) return fail("EOF while parsing a value");
    std::string scratch;
    switch (*c) {
      case 'n': eat(); return ident("ull");
      case 't': eat(); return ident("rue");
      case 'f': eat(); return ident("alse");
      case '"': eat(); return string_body(scratch);
      case '[': {
        eat();
        if (auto s = enter(); !s) return s;
        auto s = sequence([&](std::size_t) { return skip_value(); });
        leave();
        return s;
      }
      case '{': {
        eat();
        if (auto s = enter(); !s) return s;
        auto s = object_entries([&](const std::string&) { return skip_value(); });
        leave();
        return s;
      }
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          auto n = number();
          if (!n) return std::unexpected(n.error());
          return {};
        }
        return fail_peek("expected value");
    }
  }

  // The elements of an array whose '[' was consumed; stops after ']'.
  Status sequence(const std::function<Status(std::size_t)>& element) {
    for (std::size_t i = 0;; ++i) {
      skip_ws();
      auto c = peek();
      if (!c) return fail("EOF while parsing a list");
      if (*c == ']') {
        eat();
        return {};
      }
      if (i > 0) {
        if (*c != ',') return fail_peek("expected `,` or `]`");
        eat();
        skip_ws();
        if (peek() == ']') return fail_peek("trailing comma");
      }
      if (auto s = element(i); !s) return s;
    }
  }

  // The entries of an object whose '{' was consumed; `entry` is called with
  // the key after the ':' was read; stops after '}'.
  Status object_entries(const std::function<Status(const std::string&)>& entry,
                        const std::function<Status(const std::string&)>& before_colon = {}) {
    std::string key;
    for (std::size_t i = 0;; ++i) {
      skip_ws();
      auto c = peek();
      if (!c) return fail("EOF while parsing an object");
      if (*c == '}') {
        eat();
        return {};
      }
      if (i > 0) {
        if (*c != ',') return fail_peek("expected `,` or `}`");
        eat();
        skip_ws();
        c = peek();
        if (!c) return fail("EOF while parsing a value");
        if (*c == '}') return fail_peek("trailing comma");
      }
      if (*c != '"') return fail_peek("key must be a string");
      eat();
      if (auto s = string_body(key); !s) return s;
      if (before_colon) {
        if (auto s = before_colon(key); !s) return s;
      }
      skip_ws();
      if (!peek()) return fail("EOF while parsing an object");
      if (*peek() != ':') return fail_peek("expected `:`");
      eat();
      if (auto s = entry(key); !s) return s;
    }
  }

  // Describes the value at the cursor for an "invalid type" message,
  // consuming scalars as serde-style readers do; containers stay unread.
  std::expected<std::string, DupJsonError> found() {
    skip_ws();
    auto c = peek();
    if (!c) return fail("EOF while parsing a value");
    switch (*c) {
      case 'n': eat(); if (auto s = ident("ull"); !s) return std::unexpected(s.error()); return "null";
      case 't': eat(); if (auto s = ident("rue"); !s) return std::unexpected(s.error()); return "boolean `true`";
      case 'f': eat(); if (auto s = ident("alse"); !s) return std::unexpected(s.error()); return "boolean `false`";
      case '"': {
        eat();
        std::string s;
        if (auto st = string_body(s); !st) return std::unexpected(st.error());
        return "string \"" + s + "\"";
      }
      case '[': return "sequence";
      case '{': return "map";
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          auto n = number();
          if (!n) return std::unexpected(n.error());
          return describe(*n);
        }
        return fail_peek("expected value");
    }
  }

  // Floats are printed in fixed notation with ".0" added when whole, so 1e3 is shown as "1000.0".
  // The 400-byte buffer holds the fixed form of any finite double.
  static std::string describe(const Number& n) {
    if (n.kind == Number::neg) return "integer `" + std::to_string(n.i) + "`";
    if (n.kind == Number::pos) return "integer `" + std::to_string(n.u) + "`";
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n.f, std::chars_format::fixed);
    std::string s(buf, end);
    if (s.find('.') == std::string::npos) s += ".0";
    return "floating point `" + s + "`";
  }

  // Reads the offending value in order to name it, then fails at the position reached.
  std::unexpected<DupJsonError> type_error(std::string_view expected) {
    auto what = found();
    if (!what) return std::unexpected(what.error());
    return fail("invalid type: " + *what + ", expected " + std::string(expected));
  }

  bool at_number() const {
    auto c = peek();
    return c && (*c == '-' || (*c >= '0' && *c <= '9'));
  }
  bool at_null() const { return peek() == 'n'; }

  // Only whitespace may follow the parsed value.
  Status end_of_text() {
    skip_ws();
    if (pos_ < text_.size()) return fail_peek("trailing characters");
    return {};
  }

 private:
  static constexpr int kMaxDepth = 128;

  // Reads exactly four hex digits in either case, with the first digit in the highest nibble.
  std::expected<std::uint32_t, DupJsonError> hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      char h = text_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return fail("invalid escape");
    }
    return v;
  }
  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// Typed value readers. `name` is the type's word in messages.
Status read_value(Reader& r, std::int64_t& v, const char* name = "i64") {
  r.skip_ws();
  if (!r.at_number()) return r.type_error(name);
  auto n = r.number();
  if (!n) return std::unexpected(n.error());
  if (n->kind == Reader::Number::flt) return r.fail("invalid type: " + Reader::describe(*n) + ", expected " + name);
  if (n->kind == Reader::Number::pos && n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return r.fail("invalid value: " + Reader::describe(*n) + ", expected " + name);
  // A pos value here is at most INT64_MAX, so the cast keeps its value.
  v = n->kind == Reader::Number::neg ? n->i : static_cast<std::int64_t>(n->u);
  return {};
}
// There is no default name; callers pass the word for the number type, such as "u64" or "usize".
// "-1" is rejected as an invalid value, and "-0" reads as 0.
Status read_value(Reader& r, std::uint64_t& v, const char* name) {
  r.skip_ws();
  if (!r.at_number()) return r.type_error(name);
  auto n = r.number();
  if (!n) return std::unexpected(n.error());
  if (n->kind == Reader::Number::flt) return r.fail("invalid type: " + Reader::describe(*n) + ", expected " + name);
  if (n->kind == Reader::Number::neg) return r.fail("invalid value: " + Reader::describe(*n) + ", expected " + name);
  v = n->u;
  return {};
}
// Accepts any number kind, and integers are converted to double. Messages always say "f64",
// whatever name is passed.
Status read_value(Reader& r, double& v, const char* = "f64") {
  r.skip_ws();
  if (!r.at_number()) return r.type_error("f64");
  auto n = r.number();
  if (!n) return std::unexpected(n.error());
  v = n->kind == Reader::Number::flt   ? n->f
      : n->kind == Reader::Number::neg ? static_cast<double>(n->i)
                                       : static_cast<double>(n->u);
  return {};
}
Status read_value(Reader& r, bool& v, const char* = nullptr) {
  r.skip_ws();
  auto c = r.peek();
  if (c == 't' || c == 'f') {
    r.eat();
    v = *c == 't';
    // The first letter was eaten above, so only the rest of "true" or "false" is matched.
    return r.ident(v ? "rue" : "alse");
  }
  return r.type_error("a boolean");
}
Status read_value(Reader& r, std::string& v, const char* = nullptr) {
  r.skip_ws();
  if (r.peek() != '"') return r.type_error("a string");
  r.eat();
  return r.string_body(v);
}
// Accepts either a plain string, "exact" or "similar", or an object form with one key naming the
// variant and a null value, such as {"similar":null}.
Status read_value(Reader& r, MatchKind& v, const char* = nullptr) {
  r.skip_ws();
  auto pick = [&](const std::string& s) -> Status {
    if (s == "exact") v = MatchKind::exact;
    else if (s == "similar") v = MatchKind::similar;
    else return r.fail("unknown variant `" + s + "`, expected `exact` or `similar`");
    return {};
  };
  std::string s;
  if (r.peek() == '"') {
    r.eat();
    if (auto st = r.string_body(s); !st) return st;
    return pick(s);
  }
  if (r.peek() != '{') {
    if (!r.peek()) return r.fail("EOF while parsing a value");
    return r.fail_peek("expected value");
  }
  r.eat();
  if (auto st = r.enter(); !st) return st;
  r.skip_ws();
  if (r.peek() != '"') {
    if (!r.peek()) return r.fail("EOF while parsing a value");
    return r.fail_peek("expected value");
  }
  r.eat();
  if (auto st = r.string_body(s); !st) return st;
  // The variant name is checked before the ':' is read, so an unknown name is reported right after
  // the key.
  if (auto st = pick(s); !st) return st;
  r.skip_ws();
  if (!r.peek()) return r.fail("EOF while parsing an object");
  if (*r.peek() != ':') return r.fail_peek("expected `:`");
  r.eat();
  r.skip_ws();
  if (!r.at_null()) return r.type_error("unit");
  r.eat();
  if (auto st = r.ident("ull"); !st) return st;
  r.skip_ws();
  if (!r.peek()) return r.fail("EOF while parsing an object");
  // Only one key is allowed, so anything but '}' after the null is an error.
  if (*r.peek() != '}') return r.fail_peek("expected value");
  r.eat();
  r.leave();
  return {};
}
template <class T>
Status read_value(Reader& r, std::optional<T>& v, const char* name = nullptr) {
  r.skip_ws();
  if (r.at_null()) {
    r.eat();
    v.reset();
    return r.ident("ull");
  }
  // The value is read into a temporary, so `v` keeps its old contents when reading fails.
  T inner{};
  Status s;
  if constexpr (std::is_same_v<T, std::int64_t>) s = read_value(r, inner, "i64");
  else s = read_value(r, inner, name);
  if (!s) return s;
  v = std::move(inner);
  return {};
}
// Values must be numbers, so a null written for a non-finite double is rejected here. The map is
// cleared first, so its contents come only from this object.
Status read_value(Reader& r, std::map<std::string, double>& m, const char* = nullptr) {
  r.skip_ws();
  if (r.peek() != '{') return r.type_error("a map");
  r.eat();
  if (auto s = r.enter(); !s) return s;
  m.clear();
  auto s = r.object_entries([&](const std::string& key) -> Status {
    double d = 0;
    if (auto st = read_value(r, d); !st) return st;
    m[key] = d;  // a repeated name: the later value wins
    return {};
  });
  r.leave();
  return s;
}
Status read_record(Reader& r, RuleStep& v);
Status read_record(Reader& r, DupMember& v);
Status read_record(Reader& r, DupGroup& v);
template <class T>
Status read_element(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, RuleStep> || std::is_same_v<T, DupMember> || std::is_same_v<T, DupGroup>)
    return read_record(r, v);
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return read_value(r, v, "i64");
  else
    return read_value(r, v, nullptr);
}
template <class T>
Status read_value(Reader& r, std::vector<T>& list, const char* = nullptr) {
  r.skip_ws();
  if (r.peek() != '[') return r.type_error("a sequence");
  r.eat();
  if (auto s = r.enter(); !s) return s;
  list.clear();
  auto s = r.sequence([&](std::size_t) -> Status {
    T item{};
    if (auto st = read_element(r, item); !st) return st;
    list.push_back(std::move(item));
    return {};
  });
  r.leave();
  return s;
}

// ---------------------------------------------------------------- field tables

enum class Presence { required, defaulted, optional };

// Binds one JSON key to one member through type-erased read and write closures. The presence rule
// governs what read_fields does when the key is absent.
template <class R>
struct Field {
  const char* key;
  Presence presence;
  std::function<Status(Reader&, R&)> read;
  std::function<void(std::string&, const R&)> write;
};

// The closures capture the member pointer and the type word used in number messages; int64 members
// always get "i64".
template <class R, class T>
Field<R> field(const char* key, T R::*member, Presence presence, const char* name = nullptr) {
  return Field<R>{key, presence,
                  [member, name](Reader& r, R& rec) -> Status {
                    if constexpr (std::is_same_v<T, std::int64_t>) return read_value(r, rec.*member, "i64");
                    else return read_value(r, rec.*member, name);
                  },
                  [member](std::string& out, const R& rec) { write_value(out, rec.*member); }};
}

constexpr auto kReq = Presence::required;
constexpr auto kDef = Presence::defaulted;
constexpr auto kOpt = Presence::optional;

// Each table is a function-local static built on first use. Its order sets both the written key
// order and the positions used by the array form.
const std::vector<Field<RuleStep>>& rule_step_fields() {
  static const std::vector<Field<RuleStep>> f = {
      field("stage", &RuleStep::stage, kReq, "usize"),       field("rule", &RuleStep::rule, kReq),
      field("outcome", &RuleStep::outcome, kReq),            field("detail", &RuleStep::detail, kReq),
      field("remaining", &RuleStep::remaining, kReq, "usize"),
  };
  return f;
}

// Required keys must appear in the object form. Optional and defaulted keys may be absent, and the
// member then keeps its value-initialized state.
const std::vector<Field<DupMember>>& member_fields() {
  using M = DupMember;
  static const std::vector<Field<M>> f = {
      field("id", &M::id, kReq),
      field("uuid", &M::uuid, kReq),
      field("sourceId", &M::source_id, kReq),
      field("name", &M::name, kReq),
      field("fullPath", &M::full_path, kReq),
      field("relPath", &M::rel_path, kReq),
      field("kind", &M::kind, kReq),
      field("ext", &M::ext, kReq),
      field("size", &M::size, kReq),
      field("width", &M::width, kOpt),
      field("height", &M::height, kOpt),
      field("durationSecs", &M::duration_secs, kOpt, "f64"),
      field("takenAt", &M::taken_at, kOpt),
      field("make", &M::make, kOpt),
      field("model", &M::model, kOpt),
      field("lens", &M::lens, kOpt),
      field("iso", &M::iso, kOpt),
      field("fNumber", &M::f_number, kOpt, "f64"),
      field("exposureTime", &M::exposure_time, kOpt, "f64"),
      field("focalLength", &M::focal_length, kOpt, "f64"),
      field("flash", &M::flash, kOpt),
      field("subjectDistance", &M::subject_distance, kOpt, "f64"),
      field("gpsLat", &M::gps_lat, kOpt, "f64"),
      field("gpsLon", &M::gps_lon, kOpt, "f64"),
      field("gpsAlt", &M::gps_alt, kOpt, "f64"),
      field("gpsImgDirection", &M::gps_img_direction, kOpt, "f64"),
      field("gpsImgDirectionRef", &M::gps_img_direction_ref, kOpt),
      field("originalFileName", &M::original_file_name, kOpt),
      field("sequenceNumber", &M::sequence_number, kOpt),
      field("cameraSerialNumber", &M::camera_serial_number, kOpt),
      field("imageUniqueId", &M::image_unique_id, kOpt),
      field("software", &M::software, kOpt),
      field("colorSpace", &M::color_space, kOpt),
      field("mimeType", &M::mime_type, kOpt),
      field("quality", &M::quality, kOpt, "f64"),
      field("mtimeMs", &M::mtime_ms, kReq),
      field("isBest", &M::is_best, kReq),
      field("matchKind", &M::match_kind, kReq),
      field("percent", &M::percent, kReq),
      field("label", &M::label, kReq),
      field("reasons", &M::reasons, kReq),
      field("stage", &M::stage, kReq),
      field("evidence", &M::evidence, kReq),
      field("basePercent", &M::base_percent, kDef),
      field("metadataAdjustment", &M::metadata_adjustment, kDef),
      field("scoreExplanation", &M::score_explanation, kDef),
      field("mediaBytes", &M::media_bytes, kOpt),
  };
  return f;
}

const std::vector<Field<DupGroup>>& group_fields() {
  using G = DupGroup;
  static const std::vector<Field<G>> f = {
      field("id", &G::id, kReq, "usize"),
      field("kind", &G::kind, kReq),
      field("minPercent", &G::min_percent, kReq),
      field("totalBytes", &G::total_bytes, kReq),
      field("reclaimableBytes", &G::reclaimable_bytes, kReq),
      field("members", &G::members, kReq),
      field("ruleTrace", &G::rule_trace, kDef),
  };
  return f;
}

const std::vector<Field<DupResult>>& result_fields() {
  using D = DupResult;
  static const std::vector<Field<D>> f = {
      field("groups", &D::groups, kReq),
      field("scannedFiles", &D::scanned_files, kReq),
      field("exactGroups", &D::exact_groups, kReq, "usize"),
      field("similarGroups", &D::similar_groups, kReq, "usize"),
      field("duplicateFiles", &D::duplicate_files, kReq),
      field("reclaimableBytes", &D::reclaimable_bytes, kReq),
      field("threshold", &D::threshold, kReq),
      field("elapsedMs", &D::elapsed_ms, kReq, "u64"),
      field("selectedIds", &D::selected_ids, kDef),
      field("ruleSet", &D::rule_set, kOpt),
  };
  return f;
}

// Every field is written in table order, with null for empty optionals and no whitespace.
template <class R>
void write_record(std::string& out, const R& rec, const std::vector<Field<R>>& fields) {
  out += '{';
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    write_text(out, fields[i].key);
    out += ':';
    fields[i].write(out, rec);
  }
  out += '}';
}

// Accepts the object form, with keys in any order, or the array form, with values by table
// position. Any other value is a type error that names struct_name.
template <class R>
Status read_fields(Reader& r, R& rec, const std::vector<Field<R>>& fields, std::string_view struct_name) {
  r.skip_ws();
  auto c = r.peek();
  if (c == '{') {
    r.eat();
    if (auto s = r.enter(); !s) return s;
    // seen marks fields already read, and current is the index chosen for the pending key, or
    // fields.size() when the key is unknown.
    std::vector<bool> seen(fields.size(), false);
    std::size_t current = fields.size();
    auto s = r.object_entries(
        [&](const std::string&) -> Status {
          // Unknown keys are skipped; they may repeat, and their values must still be valid JSON.
          if (current == fields.size()) return r.skip_value();
          seen[current] = true;
          return fields[current].read(r, rec);
        },
        [&](const std::string& key) -> Status {
          current = fields.size();
          for (std::size_t i = 0; i < fields.size(); ++i) {
            if (key == fields[i].key) {
              // A known key given twice is rejected at the second occurrence.
              if (seen[i]) return r.fail("duplicate field `" + key + "`");
              current = i;
              break;
            }
          }
          return {};
        });
    if (!s) return s;
    r.leave();
    // After the closing brace, the first missing required field in table order is reported.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::required)
        return r.fail("missing field `" + std::string(fields[i].key) + "`");
    }
    return {};
  }
  // Elements fill fields by position. For RuleStep, with 5 fields, an array of 4 elements fails
  // with "invalid length 4, expected struct RuleStep with 5 elements".
  if (c == '[') {
    r.eat();
    if (auto s = r.enter(); !s) return s;
    std::size_t given = 0;
    bool closed = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!closed) {
        r.skip_ws();
        auto p = r.peek();
        if (!p) return r.fail("EOF while parsing a list");
        if (*p == ']') {
          r.eat();
          closed = true;
        } else {
          if (i > 0) {
            if (*p != ',') return r.fail_peek("expected `,` or `]`");
            r.eat();
            r.skip_ws();
            if (r.peek() == ']') return r.fail_peek("trailing comma");
          }
          if (auto s = fields[i].read(r, rec); !s) return s;
          ++given;
          continue;
        }
      }
      // Once ']' has been seen, each remaining field must be defaulted; optional fields cannot be
      // left off the end.
      if (fields[i].presence != Presence::defaulted)
        return r.fail("invalid length " + std::to_string(given) + ", expected " + std::string(struct_name) +
                      " with " + std::to_string(fields.size()) + " elements");
    }
    // When every field has been read without a ']', any further element counts as trailing
    // characters.
    if (!closed) {
      r.skip_ws();
      auto p = r.peek();
      if (!p) return r.fail("EOF while parsing a list");
      if (*p == ',') {
        r.eat();
        r.skip_ws();
        if (r.peek() == ']') return r.fail_peek("trailing comma");
        return r.fail_peek("trailing characters");
      }
      if (*p != ']') return r.fail_peek("trailing characters");
      r.eat();
    }
    r.leave();
    return {};
  }
  return r.type_error(struct_name);
}

// Each record type is bound to its table and to the struct name used in messages.
Status read_record(Reader& r, RuleStep& v) { return read_fields(r, v, rule_step_fields(), "struct RuleStep"); }
Status read_record(Reader& r, DupMember& v) { return read_fields(r, v, member_fields(), "struct DupMember"); }
Status read_record(Reader& r, DupGroup& v) { return read_fields(r, v, group_fields(), "struct DupGroup"); }
Status read_record(Reader& r, DupResult& v) { return read_fields(r, v, result_fields(), "struct DupResult"); }

void write_value(std::string& out, const RuleStep& v) { write_record(out, v, rule_step_fields()); }
void write_value(std::string& out, const DupMember& v) { write_record(out, v, member_fields()); }
void write_value(std::string& out, const DupGroup& v) { write_record(out, v, group_fields()); }

template <class R>
std::expected<R, DupJsonError> read_whole(std::string_view text) {
  // The record starts value-initialized, so fields that are absent but allowed keep their default
  // values.
  Reader r(text);
  R rec{};
  if (auto s = read_record(r, rec); !s) return std::unexpected(s.error());
  if (auto s = r.end_of_text(); !s) return std::unexpected(s.error());
  return rec;
}

}  // namespace

std::string DupJsonError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Any kind other than similar is named "exact".
std::string_view match_kind_name(MatchKind kind) { return kind == MatchKind::similar ? "similar" : "exact"; }

std::string serialize_dup_result(const DupResult& result) {
  std::string out;
  write_record(out, result, result_fields());
  return out;
}
// Uses the same format as serialize_dup_result.
std::string serialize_saved_dup_result(const DupResult& result) { return serialize_dup_result(result); }
std::string serialize_dup_group(const DupGroup& group) {
  std::string out;
  write_value(out, group);
  return out;
}
std::string write_id_list(const std::vector<std::int64_t>& ids) {
  std::string out;
  write_value(out, ids);
  return out;
}

std::expected<DupResult, DupJsonError> read_saved_dup_result(std::string_view text) { return read_whole<DupResult>(text); }
std::expected<DupGroup, DupJsonError> read_dup_group(std::string_view text) { return read_whole<DupGroup>(text); }
std::expected<DupMember, DupJsonError> read_dup_member_text(std::string_view text) {
  return read_whole<DupMember>(text);
}

// Reads a leading JSON array of int64, with leading whitespace allowed, and does not require the
// text to end there. `consumed` receives the byte offset just past ']', and it is left unchanged
// on error.
std::expected<std::vector<std::int64_t>, DupJsonError> parse_selected_ids(std::string_view text, std::size_t* consumed) {
  Reader r(text);
  std::vector<std::int64_t> ids;
  if (auto s = read_value(r, ids); !s) return std::unexpected(s.error());
  if (consumed) *consumed = r.pos();
  return ids;
}

// Unlike parse_selected_ids, only whitespace may follow the array.
std::expected<std::vector<std::int64_t>, DupJsonError> read_id_list_text(std::string_view text) {
  Reader r(text);
  std::vector<std::int64_t> ids;
  if (auto s = read_value(r, ids); !s) return std::unexpected(s.error());
  if (auto s = r.end_of_text(); !s) return std::unexpected(s.error());
  return ids;
}

}  // namespace morvane::catalog
