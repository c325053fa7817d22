// Readers of single ExifTool tag values, tolerant of the shapes ExifTool
// prints (number, text, list) and strict about what counts as a number.
#include "morvane/catalog/metadata/tag_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "morvane/base/text/utf8.h"

namespace morvane::catalog {
namespace {

// Returns the tag's value, or the first element when the value is a list. A non-object tags, a
// missing name, null, an empty list or a null first element all give nullptr. Only one level of
// list is unwrapped.
const nlohmann::json* lookup(const nlohmann::json& tags, std::string_view name) {
  if (!tags.is_object()) return nullptr;
  auto it = tags.find(name);
  if (it == tags.end() || it->is_null()) return nullptr;
  const nlohmann::json* v = &*it;
  if (v->is_array()) {
    if (v->empty()) return nullptr;
    v = &(*v)[0];
    if (v->is_null()) return nullptr;
  }
  return v;
}

// Only a is lowercased, so b must already be lowercase ASCII. Every caller passes a lowercase
// literal.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Accepts an optional sign followed by inf, infinity or nan in any case, or a plain decimal.
// Examples: "-1.5e3" gives -1500, ".5" gives 0.5, and "e5", "0x10" or " 1" give nullopt.
std::optional<double> parse_decimal_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    // from_chars does not accept a leading '+', so the sign is removed here and applied at the
    // end.
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ieq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] [e [sign] digits], with at least one mantissa digit.
  std::size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  // A lone "." or an empty body has no mantissa digit and fails here.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    // "1e" and "1e+" are rejected because no exponent digit follows.
    if (exp_digits == 0) return std::nullopt;
  }
  // Any trailing character rejects the whole text, e.g. "12 mm" or "1/250".
  if (i != body.size()) return std::nullopt;

  double value = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value untouched on overflow and underflow; read
    // them as IEEE rounding would.
    bool tiny = false;
    std::size_t e = body.find_first_of("eE");
    // The exponent's sign decides the result: "1e-400" becomes 0.0 and "1e400" becomes infinity.
    // The sign is applied afterwards, so "-1e400" gives -infinity.
    if (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-') tiny = true;
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> round_to_i64(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return std::nullopt;
  // std::round rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
  const double r = std::round(*value);
  // This literal is 2^63 as a double, which int64 cannot hold. Casting it would be undefined, so
  // values at or above it saturate to max.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is exactly representable; values at or below it saturate to min.
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Text is trimmed, and blank text counts as absent. Integers become decimal text and floats go
// through dump(). Booleans, objects and nested lists are absent.
std::optional<std::string> value_text(const nlohmann::json& tags, std::string_view name) {
  const nlohmann::json* v = lookup(tags, name);
  if (v == nullptr) return std::nullopt;
  switch (v->type()) {
    case nlohmann::json::value_t::string: {
      const auto trimmed = base::trim_unicode_whitespace(v->get_ref<const std::string&>());
      if (trimmed.empty()) return std::nullopt;
      return std::string(trimmed);
    }
    case nlohmann::json::value_t::number_integer: return std::to_string(v->get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return std::to_string(v->get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return v->dump();
    default: return std::nullopt;
  }
}

// Integers are converted to double, so values beyond 2^53 may lose precision. Strings are trimmed
// and parsed strictly, and may still yield infinity or NaN for callers to filter. Booleans and
// other types are absent.
std::optional<double> value_number(const nlohmann::json& tags, std::string_view name) {
  const nlohmann::json* v = lookup(tags, name);
  if (v == nullptr) return std::nullopt;
  switch (v->type()) {
    case nlohmann::json::value_t::number_integer: return static_cast<double>(v->get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return static_cast<double>(v->get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return v->get<double>();
    case nlohmann::json::value_t::string:
      return parse_decimal_number(base::trim_unicode_whitespace(v->get_ref<const std::string&>()));
    default: return std::nullopt;
  }
}

}  // namespace morvane::catalog
