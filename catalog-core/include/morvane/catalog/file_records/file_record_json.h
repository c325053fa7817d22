// The JSON form of a file record, as the desktop and its page receive it:
// 47 keys in a fixed order, every optional value that is absent written as
// null (never left out), "vault" null for a file without a vault mark.
//
// Numbers that are not finite cannot be written in JSON; an optional one is
// written as null.
#pragma once

#include <nlohmann/json.hpp>

#include "morvane/catalog/file_records/file_record.h"

namespace morvane::catalog {

nlohmann::ordered_json serialize_file_record(const FileRecord& record);

}  // namespace morvane::catalog
