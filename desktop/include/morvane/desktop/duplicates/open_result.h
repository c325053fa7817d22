// The open duplicate result, the one search the page shows at a time. It is
// kept twice: in the application's state and as the rows of the current
// library. The rows are the authority: a load always reads them and replaces
// the copy in memory with what it read, and a writer stores first and
// replaces the copy in memory only once the store succeeded, so a failed
// write never leaves memory ahead of the database.
//
// Each call opens the current library for itself and closes it before it
// returns; the state's lock is taken only to swap or edit the copy.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/catalog/duplicates/dup_records.h"

namespace morvane::desktop {

class AppState;

inline constexpr const char* kNoOpenDuplicateResult = "There is no open duplicate result";

// Replaces the stored result, or clears it when none is given. Errors are
// the page's text; on failure both copies stay as they were.
std::expected<void, std::string> set_open_duplicate_result(AppState& state,
                                                           std::optional<catalog::DupResult> result);

// The stored result (nothing when no result is stored), which also becomes
// the copy in memory; on failure the copy in memory stays as it was.
std::expected<std::optional<catalog::DupResult>, std::string> load_open_duplicate_result(AppState& state);

// Stores the selection as given, then sets it on the copy in memory when
// one is held. "There is no open duplicate result" when nothing is stored.
std::expected<void, std::string> set_duplicate_selection(AppState& state, const std::vector<std::int64_t>& ids);

// A duplicate result as the page reads it.
nlohmann::ordered_json dup_result_to_json(const catalog::DupResult& result);

}  // namespace morvane::desktop
