// The per-algorithm rows of a folder's scan progress ("hashes"): their fixed
// order and how a new progress record's rows add to the ones already shown.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace morvane::catalog {

struct HashRow {
  std::string name;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t failed = 0;

  friend bool operator==(const HashRow&, const HashRow&) = default;
};

// JSON: exactly the keys "name", "total", "done", "failed".
void to_json(nlohmann::json& out, const HashRow& row);
void from_json(const nlohmann::json& in, HashRow& row);

// "blake3" 0, "pdq" 1, ... "vdino" 9 (exact names); none for any other name.
std::optional<std::size_t> hash_row_rank(std::string_view name);

// One row per distinct name (the first row of a name in each list counts),
// ranked names in rank order, then unranked ones in order of appearance:
// done and failed add up; total is the larger of the earlier total and the
// new total plus the earlier done and failed. The inputs are not changed.
std::vector<HashRow> merge_hash_rows(std::span<const HashRow> earlier, std::span<const HashRow> next);

}  // namespace morvane::catalog
