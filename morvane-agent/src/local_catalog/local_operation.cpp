// Parameter reading and the table of operations of the local catalogue
// service.
#include "morvane/agent/local_catalog/local_operation.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <map>

#include "morvane/agent/local_catalog/local_operations.h"
#include "morvane/base/json/json_reader.h"

namespace morvane::agent {

// Catalog errors become cancelled when the error says so, or when a database error's primary
// result code is SQLITE_INTERRUPT. Masking with 0xff keeps only the low byte, which holds the
// primary code of an extended SQLite code. Any other error becomes internal and carries the
// catalog error's text.
LocalError LocalError::from_catalog(const catalog::CatalogError& error) {
  if (error.is_cancelled() || (error.kind == catalog::CatalogErrorKind::Db && (error.code & 0xff) == SQLITE_INTERRUPT)) {
    return cancelled();
  }
  return internal(error.to_string());
}

// Text with no non-whitespace characters, or the JSON literal null, yields an empty object, so
// callers can send no parameters at all. Otherwise the text must parse with nesting depth at most
// 128 and no repeated keys, and must be one object. For example, "  " gives {}, "null" gives {},
// and "[1]" gives an invalid error naming the operation.
LocalResult<LocalJson> read_local_params(std::string_view operation, std::string_view text) {
  const auto blank = text.find_first_not_of(" \t\r\n");
  if (blank == std::string_view::npos) return LocalJson::object();
  auto value = base::read_json(text, {.max_depth = 128, .repeated_keys = base::RepeatedKeys::refuse});
  if (!value) {
    return std::unexpected(LocalError::invalid(
        fmt::format("The parameters of {} are not valid JSON: {}.", operation, value.error().message())));
  }
  if (value->is_null()) return LocalJson::object();
  if (!value->is_object()) {
    return std::unexpected(
        LocalError::invalid(fmt::format("The parameters of {} must be one JSON object.", operation)));
  }
  return std::move(*value);
}

// Only checks the JSON kind; it does not check whether the value fits a signed 64-bit integer,
// which json_int64 does.
bool is_json_integer(const LocalJson& value) { return value.is_number_integer(); }

// Unsigned numbers are tested first so that a large one is range-checked instead of being read as
// signed. For example, 9223372036854775807 passes, 9223372036854775808 gives nullopt, and -5 gives
// -5. Floats, strings and any other kind give nullopt.
std::optional<std::int64_t> json_int64(const LocalJson& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

namespace {

// Returns a pointer into call.params, which stays valid only while params is unchanged; nullptr
// means the key is absent.
const LocalJson* find_key(const LocalCall& call, std::string_view key) {
  const auto it = call.params.find(key);
  return it == call.params.end() ? nullptr : &*it;
}

LocalError wrong_type(const LocalCall& call, std::string_view key, std::string_view what) {
  return LocalError::invalid(fmt::format("\"{}\" in the parameters of {} must be {}.", key, call.operation, what));
}

LocalError missing(const LocalCall& call, std::string_view key) {
  return LocalError::invalid(fmt::format("The parameters of {} lack \"{}\".", call.operation, key));
}

}  // namespace

// An absent key or an explicit null both give an empty optional. A present value that is not an
// integer, or an unsigned value above INT64_MAX, gives an invalid error.
LocalResult<std::optional<std::int64_t>> optional_int_param(const LocalCall& call, std::string_view key) {
  const LocalJson* value = find_key(call, key);
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>();
  const auto v = json_int64(*value);
  if (!v) return std::unexpected(wrong_type(call, key, "a signed 64-bit integer"));
  return v;
}

// An absent key is reported as missing, while a present null fails json_int64 and is reported as
// the wrong type.
LocalResult<std::int64_t> int_param(const LocalCall& call, std::string_view key) {
  const LocalJson* value = find_key(call, key);
  if (value == nullptr) return std::unexpected(missing(call, key));
  const auto v = json_int64(*value);
  if (!v) return std::unexpected(wrong_type(call, key, "a signed 64-bit integer"));
  return *v;
}

// An absent key or null gives an empty optional, and any non-string value is a type error.
LocalResult<std::optional<std::string>> optional_text_param(const LocalCall& call, std::string_view key) {
  const LocalJson* value = find_key(call, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(wrong_type(call, key, "a string"));
  return value->get<std::string>();
}

// Unlike optional_text_param, a present null is a type error here, not an absent value.
LocalResult<std::string> text_param(const LocalCall& call, std::string_view key) {
  const LocalJson* value = find_key(call, key);
  if (value == nullptr) return std::unexpected(missing(call, key));
  if (!value->is_string()) return std::unexpected(wrong_type(call, key, "a string"));
  return value->get<std::string>();
}

// A flag defaults to false when it is absent or null; numbers such as 0 or 1 are rejected, not
// converted.
LocalResult<bool> flag_param(const LocalCall& call, std::string_view key) {
  const LocalJson* value = find_key(call, key);
  if (value == nullptr || value->is_null()) return false;
  if (!value->is_boolean()) return std::unexpected(wrong_type(call, key, "true or false"));
  return value->get<bool>();
}

// The map is built once, on first use, and lives for the rest of the program, so the returned
// pointer stays valid. std::less<> lets a string_view be looked up without building a std::string.
// An unknown name gives nullptr.
const LocalOperation* find_local_operation(std::string_view name) {
  static const std::map<std::string, LocalOperation, std::less<>> operations = {
      {"folders", op_folders},
      {"list_sources", op_list_sources},
      {"pipelines", op_pipelines},
      {"stats", op_stats},
      {"date_tree", op_date_tree},
      {"get_file", op_get_file},
      {"file_by_uuid", op_file_by_uuid},
      {"files_by_uuid", op_files_by_uuid},
      {"list_files", op_list_files},
      {"list_file_ids", op_list_file_ids},
      {"period_counts", op_period_counts},
      {"integrity", op_integrity},
      {"list_issues", op_list_issues},
      {"list_missing", op_list_missing},
      {"missing_ids", op_missing_ids},
      {"remove_missing", op_remove_missing},
  };
  const auto it = operations.find(name);
  return it == operations.end() ? nullptr : &it->second;
}

}  // namespace morvane::agent
