// Merging per-algorithm progress rows. A later pass over the same folder
// starts its counts at zero; the merge keeps what the earlier pass reached
// and widens the total so done + failed never exceed it.
#include "morvane/catalog/processing/hash_rows.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "morvane/catalog/processing/processing_context.h"

namespace morvane::catalog {

void to_json(nlohmann::json& out, const HashRow& row) {
  out = nlohmann::json{{"name", row.name}, {"total", row.total}, {"done", row.done}, {"failed", row.failed}};
}

// Each key is read with at(), so a missing key throws instead of leaving a field at its old value.
void from_json(const nlohmann::json& in, HashRow& row) {
  in.at("name").get_to(row.name);
  in.at("total").get_to(row.total);
  in.at("done").get_to(row.done);
  in.at("failed").get_to(row.failed);
}

std::optional<std::size_t> hash_row_rank(std::string_view name) { return processing_algo_index(name); }

std::vector<HashRow> merge_hash_rows(std::span<const HashRow> earlier, std::span<const HashRow> next) {
  // Each name appears once, as a view into the input rows, in the order it is first seen: names
  // from earlier first, then new names from next.
  std::vector<std::string_view> names;
  auto collect = [&](std::span<const HashRow> rows) {
    for (const auto& row : rows) {
      if (std::find(names.begin(), names.end(), row.name) == names.end()) names.push_back(row.name);
    }
  };
  collect(earlier);
  collect(next);
  // Names known to processing_algo_index sort by that index; unknown names go after all known ones
  // and keep their first-seen order.
  std::stable_sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) {
    auto ra = hash_row_rank(a), rb = hash_row_rank(b);
    if (!ra) return false;
    if (!rb) return true;
    return *ra < *rb;
  });

  auto first = [](std::span<const HashRow> rows, std::string_view name) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const HashRow& r) { return r.name == name; });
    // A name absent from one list merges as if that list had an empty HashRow{}.
    return it == rows.end() ? HashRow{} : *it;
  };
  std::vector<HashRow> merged;
  merged.reserve(names.size());
  for (auto name : names) {
    const HashRow a = first(earlier, name);
    const HashRow b = first(next, name);
    // Example: earlier {10, 4 done, 1 failed} and next {8, 3, 0} give total max(10, 8+4+1)=13,
    // done 7, failed 1.
    merged.push_back(HashRow{std::string(name), std::max(a.total, b.total + a.done + a.failed), a.done + b.done,
                             a.failed + b.failed});
  }
  return merged;
}

}  // namespace morvane::catalog
