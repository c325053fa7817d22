// Default scan options and the scan limits. Unusable environment values are
// ignored without a word: the defaults are always safe.
#include "morvane/catalog/listing/scan_limits.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "morvane/catalog/volumes/volumes.h"

namespace morvane::catalog {

// Zero, as `hardware_concurrency` may report, counts as 4. For example, 4 processors give 3
// workers and 2 readers, 1 gives 1 and 1, and 16 gives 8 and 4.
ScanOptions default_scan_options_for(unsigned processors) {
  const unsigned n = processors == 0 ? 4 : processors;
  ScanOptions options;
  options.workers = n < 2 ? 1 : std::min(n - 1, 8u);
  options.requested_readers = std::max(std::min(n / 2, 4u), 1u);
  return options;
}

ScanOptions default_scan_options() { return default_scan_options_for(std::thread::hardware_concurrency()); }

// Accepts an optional '+' and then one or more ASCII digits, nothing else. "+12" gives 12, while
// "", "-1", " 3" and values above the 64-bit range give nullopt.
std::optional<std::uint64_t> read_env_count(std::string_view name, const base::EnvLookup& env) {
  auto value = env(name);
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Rejects the digit before `count * 10 + digit` would exceed the maximum.
    if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    count = count * 10 + digit;
  }
  return count;
}

// Starts at 512 MiB total and 256 MiB per file, at least one worker, and 4 readers on "network" or
// "internal" volumes or 2 otherwise, unknown kinds included. The environment can raise or lower
// readers (minimum 1) and the budget in MiB (minimum 1).
ScanLimits load_scan_limits(const std::filesystem::path& folder, std::uint32_t workers,
                            std::uint32_t requested_readers, const base::EnvLookup& env,
                            const VolumeKindLookup& volume_kind) {
  constexpr std::uint64_t kBudget = 536870912;
  constexpr std::uint64_t kPerFileCap = 268435456;
  constexpr std::uint64_t kMaxThreads = std::numeric_limits<std::uint32_t>::max();
  ScanLimits limits;
  limits.workers = std::max<std::uint32_t>(workers, 1);
  limits.memory_budget = kBudget;
  limits.per_file_cap = kPerFileCap;

  std::optional<std::string> kind;
  // An injected kind lookup takes precedence over `identify_volume`; if neither yields a kind,
  // readers stay at 2.
  if (volume_kind) {
    kind = volume_kind(folder);
  } else if (auto volume = identify_volume(folder)) {
    kind = volume->kind;
  }
  std::uint64_t readers = kind && (*kind == "network" || *kind == "internal") ? 4 : 2;
  if (auto c = read_env_count("MORVANE_SCAN_READERS", env)) readers = std::max<std::uint64_t>(*c, 1);
  if (auto m = read_env_count("MORVANE_SCAN_MEMORY_MB", env)) {
    const std::uint64_t mib = std::max<std::uint64_t>(*m, 1);
    // Saturate rather than wrap on absurd values.
    limits.memory_budget = mib > std::numeric_limits<std::uint64_t>::max() / 1048576
                               ? std::numeric_limits<std::uint64_t>::max()
                               : mib * 1048576;
    // MORVANE_SCAN_MEMORY_MB=100 gives a budget of 104857600 bytes and the same per-file cap,
    // since that is below 256 MiB.
    limits.per_file_cap = std::min(limits.memory_budget, kPerFileCap);
  }
  limits.readers = static_cast<std::uint32_t>(std::min(readers, kMaxThreads));
  // Zero requested gives one instance; otherwise at most one per reader. For example, 4 requested
  // with 2 readers gives 2.
  limits.exiftool_instances =
      requested_readers == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(requested_readers, readers));
  return limits;
}

}  // namespace morvane::catalog
