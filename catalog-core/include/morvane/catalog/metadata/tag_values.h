// Reading single values out of an ExifTool JSON tag object. ExifTool prints
// the same tag as a number for one file and as text (or a list) for
// another, so both readers accept every shape that can carry their value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::catalog {

// Text of a tag: strings trimmed (empty is absent), integers as decimal,
// other numbers as the shortest text that reads back as the same double.
// The first element stands for an array; booleans and objects are absent.
std::optional<std::string> value_text(const nlohmann::json& tags, std::string_view name);

// Number of a tag: JSON numbers as doubles; strings read whole as decimal
// floating point (inf, infinity and nan accepted). Anything else is absent.
std::optional<double> value_number(const nlohmann::json& tags, std::string_view name);

// Strict decimal floating point: optional sign, digits with an optional
// point, optional exponent; or inf / infinity / nan in any letter case.
std::optional<double> parse_decimal_number(std::string_view text);

// A finite value rounded half away from zero, saturated to 64 bits.
std::optional<std::int64_t> round_to_i64(std::optional<double> value);

}  // namespace morvane::catalog
