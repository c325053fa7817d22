// Default scan options and scan limits as tables of processor counts,
// volume kinds and environment values.
#include "morvane/catalog/listing/scan_limits.h"

#include <gtest/gtest.h>

namespace morvane::catalog {
namespace {

// Table examples: 0 processors gives the same result as 4 (3 workers, 2 readers). 1 and 2 give 1
// and 1. 8 gives 7 and 4. 16 gives 8 and 4.
TEST(ScanLimits, DefaultsFromTheProcessorCount) {
  struct Case {
    unsigned processors, workers, readers;
  };
  for (const Case& c : {Case{0, 3, 2}, Case{1, 1, 1}, Case{2, 1, 1}, Case{4, 3, 2}, Case{8, 7, 4}, Case{16, 8, 4}}) {
    ScanOptions o = default_scan_options_for(c.processors);
    EXPECT_EQ(o.workers, c.workers) << c.processors;
    EXPECT_EQ(o.requested_readers, c.readers) << c.processors;
  }
  ScanOptions o = default_scan_options();
  EXPECT_TRUE(o.metadata_enabled && o.hashes_enabled && o.fingerprints_enabled && o.thumbnails_enabled);
  EXPECT_EQ(o.thumbnail_format, ThumbnailFormat::WebP);
  EXPECT_EQ(o.thumbnail_quality, 80);
  EXPECT_EQ(o.listing_mode, ListingMode::List);
  // There is no separate thumbnail folder by default.
  EXPECT_FALSE(o.thumbnail_folder);
}

// Only decimal digits, with an optional leading plus, up to the largest 64-bit value are accepted.
// A minus sign, a trailing space, an empty value, a lone plus, one past the maximum and hex all
// read as unset.
TEST(ScanLimits, EnvironmentCounts) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {{std::nullopt, std::nullopt}, {"0", 0},    {"+6", 6},           {"-1", std::nullopt},
                        {"6 ", std::nullopt},         {"", std::nullopt}, {"+", std::nullopt},
                        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt},
                        {"0x10", std::nullopt}};
  for (const Case& c : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (c.value) vars["N"] = *c.value;
    EXPECT_EQ(read_env_count("N", base::fixed_env(vars)), c.count) << c.value.value_or("(unset)");
  }
}

// Readers by volume kind: internal 4, network 4 even when 8 are requested, removable and unknown
// 2. MORVANE_SCAN_READERS overrides this, 0 is raised to 1, and a malformed value is ignored.
// ExifTool instances are the readers limited by the requested count, at least 1: 16 readers with 4
// requested gives 4, and 0 requested gives 1. The memory budget defaults to 512 MiB with a 256 MiB
// cap per file. MORVANE_SCAN_MEMORY_MB sets the budget, 0 becomes 1 MiB, and the cap is the
// smaller of the budget and 256 MiB.
TEST(ScanLimits, ReadersAndMemory) {
  struct Case {
    const char* what;
    std::optional<std::string> kind;
    std::map<std::string, std::string, std::less<>> env;
    std::uint32_t requested;
    std::uint32_t readers, reader_threads;
    std::uint64_t budget, cap;
  };
  constexpr std::uint64_t kMiB = 1048576;
  const Case cases[] = {
      {"internal disk", "internal", {}, 4, 4, 4, 512 * kMiB, 256 * kMiB},
      {"network share", "network", {}, 8, 4, 4, 512 * kMiB, 256 * kMiB},
      {"removable disk", "removable", {}, 8, 2, 2, 512 * kMiB, 256 * kMiB},
      {"unknown volume", std::nullopt, {}, 4, 2, 2, 512 * kMiB, 256 * kMiB},
      {"readers set to 0", "internal", {{"MORVANE_SCAN_READERS", "0"}}, 4, 1, 1, 512 * kMiB, 256 * kMiB},
      {"readers set to +6", "removable", {{"MORVANE_SCAN_READERS", "+6"}}, 8, 6, 6, 512 * kMiB, 256 * kMiB},
      {"readers 16, 4 requested", "internal", {{"MORVANE_SCAN_READERS", "16"}}, 4, 16, 4, 512 * kMiB, 256 * kMiB},
      {"malformed readers ignored", "removable", {{"MORVANE_SCAN_READERS", "-1"}}, 4, 2, 2, 512 * kMiB, 256 * kMiB},
      {"none requested", "internal", {}, 0, 4, 1, 512 * kMiB, 256 * kMiB},
      {"memory 0", "internal", {{"MORVANE_SCAN_MEMORY_MB", "0"}}, 2, 4, 2, kMiB, kMiB},
      {"memory 100", "internal", {{"MORVANE_SCAN_MEMORY_MB", "100"}}, 2, 4, 2, 100 * kMiB, 100 * kMiB},
      {"memory 1024", "internal", {{"MORVANE_SCAN_MEMORY_MB", "1024"}}, 2, 4, 2, 1024 * kMiB, 256 * kMiB},
  };
  for (const Case& c : cases) {
    // A worker count of 0 yields 1 worker. The lambda gives the volume kind that the case names
    // for the path.
    auto limits = load_scan_limits("/photos", 0, c.requested, base::fixed_env(c.env),
                                   [&](const std::filesystem::path&) { return c.kind; });
    EXPECT_EQ(limits.workers, 1u) << c.what;
    EXPECT_EQ(limits.readers, c.readers) << c.what;
    EXPECT_EQ(limits.exiftool_instances, c.reader_threads) << c.what;
    EXPECT_EQ(limits.memory_budget, c.budget) << c.what;
    EXPECT_EQ(limits.per_file_cap, c.cap) << c.what;
  }
  // A nonzero worker count passes through unchanged.
  EXPECT_EQ(load_scan_limits("/", 7, 1, base::fixed_env({})).workers, 7u);
}

}  // namespace
}  // namespace morvane::catalog
