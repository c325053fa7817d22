// Strict readers of fixed records from parsed JSON values: the answers that
// another program sends, read after base's JSON reader has parsed them.
//
// A record is read from an object by key or from an array by position:
// - object: keys are compared exactly, case included; a key outside the
//   record's fields is skipped whatever its value; the entries are visited
//   in the value's own key order (ascending bytes for nlohmann::json); after
//   the last one the first absent required field, in declaration order,
//   fails with "missing field `<key>`";
// - array: the elements are the fields in declaration order; an array that
//   ends before a field without a default fails with "invalid length <i>,
//   expected struct <Name> with <N> elements" (i: that field's position);
//   surplus elements, once the record's fields have decoded, fail with
//   "invalid length <n>, expected fewer elements in array";
// - anything else fails with "invalid type: <found>, expected struct <Name>".
// The first failing value ends the reading; nothing partial is answered.
//
// The messages name what was found the way the rest of the system words
// them: "integer `5`", "floating point `5.0`", "boolean `true`", "string
// \"x\"", "null", "sequence", "map".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::base {

// A double in its shortest round-trip digits: "5.0", "1.5", "0.001",
// "1e20", "1.8446744073709552e19".
std::string shortest_float_text(double value);

// What a value is, for a wrong-type message.
std::string describe_json_value(const nlohmann::json& value);

std::string invalid_type_message(const nlohmann::json& found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
std::string missing_field_message(std::string_view key);

using FieldRead = std::expected<void, std::string>;

// Field readers: each fills `out` or answers the failure's message.
FieldRead read_json_field(const nlohmann::json& value, std::int64_t& out);   // an integer in range: "i64"
FieldRead read_json_field(const nlohmann::json& value, std::uint64_t& out);  // 0..2^64-1: "u64"
FieldRead read_json_field(const nlohmann::json& value, double& out);         // any number: "f64"
FieldRead read_json_field(const nlohmann::json& value, std::string& out);    // "a string"
FieldRead read_json_field(const nlohmann::json& value, bool& out);           // "a boolean"

// Null gives none; anything else is read as T.
template <class T>
FieldRead read_json_field(const nlohmann::json& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto read = read_json_field(value, inner); !read) return read;
  out = std::move(inner);
  return {};
}

// An array whose every element reads as T: "a sequence".
template <class T>
FieldRead read_json_field(const nlohmann::json& value, std::vector<T>& out) {
  if (!value.is_array()) return std::unexpected(invalid_type_message(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.size());
  for (const nlohmann::json& element : value) {
    T item{};
    if (auto read = read_json_field(element, item); !read) return read;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

enum class FieldPresence {
  required,   // absent from an object or short array: a failure
  optional,   // absent from an object: none; its array element must be there (null: none)
  defaulted,  // absent from an object or short array: the record's default stays
};

template <class Record>
struct JsonField {
  std::string_view key;
  FieldPresence presence;
  FieldRead (*read)(const nlohmann::json& value, Record& record);
};

template <class Record>
std::expected<Record, std::string> read_json_record(const nlohmann::json& value, std::string_view name,
                                                    std::span<const JsonField<Record>> fields) {
  Record record{};
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (auto read = fields[i].read(member, record); !read) return std::unexpected(std::move(read.error()));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == FieldPresence::required) {
        return std::unexpected(missing_field_message(fields[i].key));
      }
    }
    return record;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        if (fields[i].presence == FieldPresence::defaulted) continue;
        return std::unexpected(invalid_length_message(
            i, "struct " + std::string(name) + " with " + std::to_string(fields.size()) + " elements"));
      }
      if (auto read = fields[i].read(value[i], record); !read) return std::unexpected(std::move(read.error()));
    }
    if (value.size() > fields.size()) {
      return std::unexpected(invalid_length_message(value.size(), "fewer elements in array"));
    }
    return record;
  }
  return std::unexpected(invalid_type_message(value, "struct " + std::string(name)));
}

// Reads an array of records with `read_one` for each element ("a sequence"
// when the value is not an array); the first failing element ends it.
template <class Record, class ReadOne>
std::expected<std::vector<Record>, std::string> read_json_records(const nlohmann::json& value, ReadOne read_one) {
  if (!value.is_array()) return std::unexpected(invalid_type_message(value, "a sequence"));
  std::vector<Record> records;
  records.reserve(value.size());
  for (const nlohmann::json& element : value) {
    auto record = read_one(element);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace morvane::base
