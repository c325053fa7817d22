// One entry of a folder's problem-file listing (files skipped, missing or
// failing a processing step), read from the listing query's current row.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/catalog/database/database.h"

namespace morvane::agent {

// Steps `query`, whose columns are the file's uuid, rel_path, size, the
// problem's kind word and its detail text, and answers the next entry
// {"detail","kind","path","sizeBytes","uuid"}; none at the end of the rows.
// A value of the wrong type (a NULL text among them) fails the whole entry.
AgentResult<std::optional<nlohmann::json>> next_problem_file_entry(catalog::Statement& query);

}  // namespace morvane::agent
