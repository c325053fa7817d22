/*
 * Turns parsed JSON values into typed fields, with failures worded in a fixed form such as
 * `invalid type: string "x", expected i64`. describe_json_value names a value's kind and shows its
 * content, using shortest_float_text for floats and quoted_text for strings. Each read_json_field
 * overload checks the JSON kind and range-checks integers. It writes `out` only on success, and
 * otherwise returns the message as FieldRead's unexpected value.
 */
#include "morvane/base/json/record_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace morvane::base {
namespace {

// Text as a debugging view writes it: quotes and backslashes escaped,
// control characters named.
std::string quoted_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string shortest_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string sign = std::signbit(value) ? "-" : "";
  // Zero keeps its sign, so negative zero prints as -0.0.
  if (value == 0) return sign + "0.0";
  // Shortest digits first, then laid out: plain up to 16 integer digits or
  // 5 leading zeros of a fraction, scientific beyond.
  char buffer[64];
  // Scientific form with no precision gives the shortest digits that read back to the same double,
  // so 1234.5 becomes "1.2345e+03". The sign is added separately.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e_at = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e_at + 1);
  // from_chars rejects a leading '+', so it is skipped, while a '-' stays and is parsed.
  const char* first = exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0);
  std::from_chars(first, exponent_text.data() + exponent_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  const int zeros = point - length;
  // A whole number is padded with zeros: 100.0 gives digits "1", point 3 and zeros 2, so "100.0".
  if (zeros >= 0 && point <= 16) return sign + digits + std::string(static_cast<std::size_t>(zeros), '0') + ".0";
  // Digits run past the point: 1234.5 gives point 4, so "1234" + "." + "5".
  if (point > 0 && point <= 16) {
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  // Up to four leading zeros stay in plain form: 1e-5 has point -4 and prints "0.00001", while
  // 1e-6 has point -5 and falls through.
  if (point > -5 && point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  std::string mantissa = digits.substr(0, 1);
  if (length > 1) mantissa += "." + digits.substr(1);
  // One digit goes before the point, followed by an exponent with no '+' or padding, so 1e-6
  // prints "1e-6" and 1.5e20 prints "1.5e20".
  return sign + mantissa + "e" + std::to_string(point - 1);
}

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + shortest_float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + quoted_text(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: break;
  }
  return "unit value";
}

std::string invalid_type_message(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field_message(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

FieldRead read_json_field(const nlohmann::json& value, std::int64_t& out) {
  // nlohmann's is_number_integer also holds for unsigned values, so the unsigned case is tested
  // first and range-checked.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      // A value above the i64 maximum, such as 9223372036854775808, is a value error and not a
      // type error.
      return std::unexpected("invalid value: " + describe_json_value(value) + ", expected i64");
    }
    out = static_cast<std::int64_t>(n);
    return {};
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return {};
  }
  return std::unexpected(invalid_type_message(value, "i64"));
}

FieldRead read_json_field(const nlohmann::json& value, std::uint64_t& out) {
  if (value.is_number_unsigned()) {
    out = value.get<std::uint64_t>();
    return {};
  }
  // Only signed storage reaches this point. A value such as -1 fails with "invalid value: integer
  // `-1`, expected u64".
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return std::unexpected("invalid value: " + describe_json_value(value) + ", expected u64");
    out = static_cast<std::uint64_t>(n);
    return {};
  }
  return std::unexpected(invalid_type_message(value, "u64"));
}

// Integers of either sign are accepted and converted, so 3 reads as 3.0. Magnitudes beyond 2^53
// may round to the nearest double.
FieldRead read_json_field(const nlohmann::json& value, double& out) {
  if (value.is_number_unsigned()) {
    out = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    out = static_cast<double>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    out = value.get<double>();
  } else {
    return std::unexpected(invalid_type_message(value, "f64"));
  }
  return {};
}

FieldRead read_json_field(const nlohmann::json& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(invalid_type_message(value, "a string"));
  out = value.get_ref<const std::string&>();
  return {};
}

FieldRead read_json_field(const nlohmann::json& value, bool& out) {
  if (!value.is_boolean()) return std::unexpected(invalid_type_message(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

}  // namespace morvane::base
