/*
 * Checks the PDQ hash against reference data and against its own properties. Reference hashes for
 * eight regression pictures come from a CSV file. Near copies must stay close and changed pictures
 * far apart, the bits must split evenly around the median, and a flat picture must have no
 * quality. Pictures are decoded by the catalogue's decoder or the test helpers and hashed from
 * RGB8 pixels.
 */
#include "morvane/catalog/fingerprint/pdq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "morvane/base/text/hex.h"
#include "support/fingerprint_test_images.h"
#include "morvane/catalog/media/image_decode.h"
#include "morvane/catalog/media/pixel_convert.h"

namespace morvane::catalog {
namespace {

using testing::decode_jpeg;
using testing::pdq_testdata;

// The 32 bytes of a reference hash written as 64 hexadecimal digits.
std::array<std::uint8_t, 32> hash_bytes(std::string_view hex) {
  // On malformed hex a failure is recorded and the array is returned as initialised.
  std::array<std::uint8_t, 32> out{};
  const auto bytes = base::from_hex(hex);
  EXPECT_TRUE(bytes && bytes->size() == out.size()) << hex;
  if (bytes && bytes->size() == out.size()) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

TEST(Pdq, RegressionPicturesAgreeWithReferenceHashes) {
  std::ifstream csv(pdq_testdata("expected.csv"));
  ASSERT_TRUE(csv.good());
  std::string line;
  std::getline(csv, line);  // header
  int rows = 0;
  while (std::getline(csv, line)) {
    if (line.empty()) continue;
    const auto comma = line.find(',');
    const std::string file = line.substr(0, comma);
    // Only the 64 digits after the first comma are read, so any later columns are ignored.
    const std::string expected = line.substr(comma + 1, 64);
    // The catalogue's own decoder, at full size (not through the pivot).
    auto decoded = decode_image_path(pdq_testdata(file));
    ASSERT_TRUE(decoded.has_value()) << file;
    const DecodedImage rgb = to_rgb8(decoded->image);
    const PdqHash hash = pdq_hash_rgb8(rgb.bytes(), rgb.width(), rgb.height());
    const int distance = pdq_hamming_distance(hash.bits, hash_bytes(expected));
    // The distance for each file is written into the test report.
    RecordProperty(file, distance);
    // Up to 10 of the 256 bits may differ from the reference.
    EXPECT_LE(distance, 10) << file << ": " << hash.to_hex() << " vs " << expected;
    EXPECT_GT(hash.quality, 0.4f) << file;
    ++rows;
  }
  // A shorter count means rows were lost from the CSV.
  EXPECT_EQ(rows, 8);
}

TEST(Pdq, NearCopiesStayCloseAndOtherPicturesDoNot) {
  const auto original = decode_jpeg(pdq_testdata("bridge-1-original.jpg"));
  const auto base = pdq_hash_rgb8(original.rgb, original.width, original.height).bits;
  const auto small = testing::shrink(original, 3);
  const auto small_hash = pdq_hash_rgb8(small.rgb, small.width, small.height).bits;
  const auto lossy = testing::recompress(original, 20);
  const auto lossy_hash = pdq_hash_rgb8(lossy.rgb, lossy.width, lossy.height).bits;
  // A third-size copy and a recompressed copy stay within 16 bits, while rotated or flipped
  // pictures differ in at least 80.
  EXPECT_LE(pdq_hamming_distance(base, small_hash), 16);
  EXPECT_LE(pdq_hamming_distance(base, lossy_hash), 16);
  for (const char* other : {"bridge-2-rotate-90.jpg", "bridge-3-rotate-180.jpg", "bridge-6-flipy.jpg"}) {
    const auto pic = decode_jpeg(pdq_testdata(other));
    EXPECT_GE(pdq_hamming_distance(base, pdq_hash_rgb8(pic.rgb, pic.width, pic.height).bits), 80) << other;
  }
}

TEST(Pdq, HalfTheBitsLieAboveTheMedian) {
  const auto pic = decode_jpeg(pdq_testdata("bridge-1-original.jpg"));
  const PdqHash hash = pdq_hash_rgb8(pic.rgb, pic.width, pic.height);
  int ones = 0;
  for (auto b : hash.bits) ones += __builtin_popcount(b);
  // A median threshold sets exactly half of the 256 bits.
  EXPECT_EQ(ones, 128);
}

TEST(Pdq, UniformPictureHasNoQuality) {
  const auto pic = testing::uniform_picture(300, 200, 90, 120, 30);
  // The running sums of the box filter leave only rounding noise.
  EXPECT_LT(pdq_hash_rgb8(pic.rgb, pic.width, pic.height).quality, 1e-4f);
}

}  // namespace
}  // namespace morvane::catalog
