// The strict JSON reader for text that comes from outside the process (the
// page's command arguments, files a user can edit). One value, then only
// white space; the caller chooses how deep the value may nest and what a
// repeated key in one object means. Whole numbers keep their kind: a signed
// or unsigned 64-bit integer when written without fraction or exponent and
// within range, a double otherwise, so "3" and "3.0" stay apart.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::base {

enum class RepeatedKeys {
  refuse,     // an object holding one key twice is an error
  last_wins,  // the later value replaces the earlier one, at the first one's place
};

struct JsonReadOptions {
  // Arrays and objects inside one another; a scalar at the top is depth 0,
  // "[]" is depth 1.
  std::size_t max_depth = 128;
  RepeatedKeys repeated_keys = RepeatedKeys::refuse;
};

struct JsonReadError {
  std::string what;         // what was wrong, without the position
  std::size_t line = 1;     // 1-based
  std::size_t column = 1;   // 1-based, in characters of the line
  std::size_t offset = 0;   // byte offset into the text

  // "<what> at line L column C".
  std::string message() const;
};

// Json is nlohmann::json or nlohmann::ordered_json.
template <class Json>
std::expected<Json, JsonReadError> read_json_as(std::string_view text, const JsonReadOptions& options = {});

extern template std::expected<nlohmann::json, JsonReadError> read_json_as<nlohmann::json>(
    std::string_view, const JsonReadOptions&);
extern template std::expected<nlohmann::ordered_json, JsonReadError> read_json_as<nlohmann::ordered_json>(
    std::string_view, const JsonReadOptions&);

// Objects keep the order in which their keys were written.
inline std::expected<nlohmann::ordered_json, JsonReadError> read_json(std::string_view text,
                                                                      const JsonReadOptions& options = {}) {
  return read_json_as<nlohmann::ordered_json>(text, options);
}

}  // namespace morvane::base
