// Saved duplicate searches: the open result kept under a name in the
// current library (`saved_duplicate_searches`: summary columns for the list
// and the whole result as JSON, the exact replay), recorded a second time as
// a comparison session. Saving also settles the open result's selection:
// only copies that are not reference copies of the result stay selected.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/duplicates/dup_records.h"

namespace morvane::desktop {

class AppState;

inline constexpr const char* kSavedSearchNeedsName = "Give the saved search a name.";
inline constexpr const char* kNoResultToSave = "There is no duplicate result to save.";
inline constexpr const char* kSavedSearchGone = "Saved search no longer exists";

struct SavedSearchSummary {
  std::string name;
  std::int64_t id = 0;
  std::int64_t createdAt = 0;
  std::int64_t groups = 0;
  std::int64_t duplicateFiles = 0;
  double threshold = 0;

  bool operator==(const SavedSearchSummary&) const = default;
};

// "id", "name", "createdAt", "groups", "duplicateFiles", "threshold".
nlohmann::ordered_json saved_search_json(const SavedSearchSummary& summary);

// The ids of `selected` that name a copy of the result that is not its
// group's reference copy, in their order.
std::vector<std::int64_t> keep_selectable_ids(const catalog::DupResult& result,
                                              const std::vector<std::int64_t>& selected);

// Saves the open result under `name` (trimmed), as a new search or over
// search `id`, with the selection kept by keep_selectable_ids; the kept
// selection becomes the open result's too. Errors are the page's text.
std::expected<SavedSearchSummary, std::string> save_duplicate_search(AppState& state, const std::string& name,
                                                                     const std::vector<std::int64_t>& selected,
                                                                     std::optional<std::int64_t> id);

// {"total", "offset" (as given), "items"}: newest first, `limit` held to
// 1..100 and a negative offset read as 0.
std::expected<nlohmann::ordered_json, std::string> list_saved_duplicate_searches(AppState& state,
                                                                                 std::int64_t offset,
                                                                                 std::int64_t limit);

// Renames the saved search on the caller's connection; `name` is already
// trimmed and not empty.
catalog::CatalogResult<std::optional<SavedSearchSummary>> rename_saved_search(catalog::Database& db, std::int64_t id,
                                                                              const std::string& name);

// The page command: trims the name, refuses a blank one, renames in the
// current library and answers the renamed search.
std::expected<SavedSearchSummary, std::string> rename_duplicate_search(AppState& state, std::int64_t id,
                                                                       const std::string& name);

}  // namespace morvane::desktop
