// File records of the library's scope, ready to answer: the library's full
// path, the vault mark, and the JSON form the desktop reads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "morvane/agent/local_catalog/local_scope.h"
#include "morvane/catalog/file_records/file_record.h"

namespace morvane::agent {

// Runs the shared file-record SELECT with `tail` (" WHERE ...", an ORDER BY,
// or a join appended after it; `prefix` is put before it, e.g. a WITH
// clause), binding parameters with `bind`, then applies the scope's roots
// and the vault marks.
LocalResult<std::vector<catalog::FileRecord>> read_scoped_records(
    const LocalCall& call, catalog::Database& db, const LocalScope& scope, std::string_view prefix,
    std::string_view tail, const std::function<void(catalog::Statement&)>& bind);

LocalJson records_json(const std::vector<catalog::FileRecord>& records);

}  // namespace morvane::agent
