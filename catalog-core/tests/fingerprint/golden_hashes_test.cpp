// The stored perceptual hashes of fixed pictures, computed once by an
// independent implementation (scripts/make_golden_hashes.py) and kept in
// testdata/golden/hashes.csv. Stored fingerprints are compared across
// versions and machines, so every bit must stay as it is: a transposed
// transform, a shifted sample grid or a changed threshold shows up here even
// when every property test still passes.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/base/text/hex.h"
#include "morvane/catalog/decoding/decode_routes.h"
#include "morvane/catalog/fingerprint/perceptual_hash.h"
#include "morvane/catalog/fingerprint/zernike.h"
#include "morvane/catalog/media/image_decode.h"

namespace morvane::catalog {
namespace {

struct GoldenRow {
  std::string file;  // under testdata/
  std::uint32_t pivot_width = 0;
  std::uint32_t pivot_height = 0;
  // pdq, p_hash, d_hash, wavelet, zernike in hexadecimal; empty when absent.
  std::array<std::string, 5> hashes;
};

constexpr std::array<const char*, 5> kAlgorithms = {"pdq", "p_hash", "d_hash", "wavelet", "zernike"};

std::string testdata(const std::string& relative) { return std::string(MORVANE_TEST_DATA_DIR) + "/" + relative; }

std::vector<GoldenRow> read_golden_table() {
  std::ifstream in(testdata("golden/hashes.csv"));
  std::vector<GoldenRow> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::stringstream fields(line);
    std::string cell;
    while (std::getline(fields, cell, ',')) cells.push_back(cell);
    if (line.back() == ',') cells.emplace_back();  // an absent last hash
    if (cells.size() != 8) {
      ADD_FAILURE() << "malformed row: " << line;
      continue;
    }
    GoldenRow row{cells[0], static_cast<std::uint32_t>(std::stoul(cells[1])),
                  static_cast<std::uint32_t>(std::stoul(cells[2])), {}};
    for (std::size_t i = 0; i < 5; ++i) row.hashes[i] = cells[3 + i];
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string hex_or_empty(const std::optional<std::vector<std::uint8_t>>& value) {
  return value ? base::to_hex(*value) : std::string();
}

std::array<std::string, 5> stored_form(const PerceptualHashes& h) {
  return {hex_or_empty(h.pdq), hex_or_empty(h.p_hash), hex_or_empty(h.d_hash), hex_or_empty(h.wavelet),
          hex_or_empty(h.zernike)};
}

std::string extension_of(const std::string& file) { return file.substr(file.rfind('.') + 1); }

void expect_golden(const GoldenRow& row, const DecodedImage& pivot) {
  ASSERT_EQ(pivot.format(), PixelFormat::Rgb8);
  EXPECT_EQ(pivot.width(), row.pivot_width);
  EXPECT_EQ(pivot.height(), row.pivot_height);
  const auto actual = stored_form(compute_perceptual_hashes(pivot));
  for (std::size_t i = 0; i < kAlgorithms.size(); ++i)
    EXPECT_EQ(actual[i], row.hashes[i]) << kAlgorithms[i] << " (empty means absent)";
  // The moment sums' narrow vector path stores the same values.
  allow_wide_vector_moments(false);
  EXPECT_EQ(stored_form(compute_perceptual_hashes(pivot)), actual) << "two-lane moment sums";
  allow_wide_vector_moments(true);
}

TEST(GoldenHashes, TableCoversEveryAlgorithmAndBothAbsentCases) {
  const auto rows = read_golden_table();
  ASSERT_GE(rows.size(), 8u);
  // The table must hold pictures reduced to the pivot as well as pictures
  // kept at their size, and the two ways a hash is left out.
  bool reduced = false, absent_pdq = false, absent_zernike = false;
  for (const auto& row : rows) {
    reduced = reduced || row.pivot_width == kPivotSide || row.pivot_height == kPivotSide;
    absent_pdq = absent_pdq || row.hashes[0].empty();
    absent_zernike = absent_zernike || row.hashes[4].empty();
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(row.hashes[i].size(), 16u) << row.file << " " << kAlgorithms[i];
  }
  EXPECT_TRUE(reduced);
  EXPECT_TRUE(absent_pdq);
  EXPECT_TRUE(absent_zernike);
}

// Through the route a scan takes: the file decoded into its pivot (upright,
// fitted within 512 x 512 by the Triangle filter, flattened onto white).
TEST(GoldenHashes, PivotOfEachFileHashesToTheStoredValues) {
  for (const auto& row : read_golden_table()) {
    SCOPED_TRACE(row.file);
    auto pivot = decode_image(testdata(row.file), std::nullopt, extension_of(row.file), false);
    ASSERT_TRUE(pivot.has_value()) << pivot.error().text;
    expect_golden(row, *pivot);
  }
}

// A scan hands files within its memory cap over as bytes: that route must
// store the very same values.
TEST(GoldenHashes, ContentInMemoryGivesTheSameValues) {
  for (const auto& row : read_golden_table()) {
    SCOPED_TRACE(row.file);
    auto bytes = read_image_file(testdata(row.file));
    ASSERT_TRUE(bytes.has_value());
    auto pivot = decode_image(testdata(row.file), std::span<const std::uint8_t>(*bytes), extension_of(row.file),
                              false);
    ASSERT_TRUE(pivot.has_value()) << pivot.error().text;
    expect_golden(row, *pivot);
  }
}

}  // namespace
}  // namespace morvane::catalog
