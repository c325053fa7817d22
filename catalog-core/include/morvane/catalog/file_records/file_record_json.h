// The JSON form of a file record, as the desktop and its page receive it:
// 47 keys in a fixed order, every optional value that is absent written as
// null (never left out), "vault" null for a file without a vault mark.
//
// Numbers that are not finite cannot be written in JSON; an optional one is
// written as null.
//
// The reader takes the same record from the parsed answer of the agent on
// this computer, as an object by key or as an array of the 47 values in
// order. Keys are matched exactly; others are skipped whatever they hold.
// Required: id, sourceId, relPath, fullPath, name, ext, kind, size, mtimeMs,
// availability, metaState, scannedAt (null refused). "uuid" absent gives
// empty text (null refused); every other key absent or null gives none. No
// words or ranges are checked beyond the JSON types.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane/catalog/file_records/file_record.h"

namespace morvane::catalog {

nlohmann::ordered_json serialize_file_record(const FileRecord& record);

// The record, or the first failure's message ("missing field `kind`",
// "invalid type: null, expected a string", "invalid length 46, expected
// struct FileRecord with 47 elements", a vault mark's own message, ...).
std::expected<FileRecord, std::string> decode_file_record(const nlohmann::json& value);

}  // namespace morvane::catalog
