/*
 * These tests cover collect_fingerprints, which builds a fingerprint set from stored rows
 * (algorithm name, version, bytes) plus a content digest. Names must match exactly in lowercase,
 * and version 2 rows are ignored. A photo takes pdq, p_hash, d_hash, wavelet, zernike, sscd and
 * dinohash. A video takes only vsscd and vdino, into the sscd and dinohash slots. Embedding bytes
 * decode to 512 floats. The digest fills the blake3 slot with its first 32 bytes; a 16-byte digest
 * gives none.
 */
#include "morvane/catalog/similarity/collect_fingerprints.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace morvane::catalog {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

// Each 4-byte group holds, little-endian, the float of its index plus 0.5, so float 3 is 3.5.
// Leftover bytes short of a group stay zero.
std::vector<std::uint8_t> embedding_bytes(std::size_t total) {
  std::vector<std::uint8_t> out(total, 0);
  for (std::size_t i = 0; i + 4 <= total; i += 4) {
    float f = static_cast<float>(i / 4) + 0.5f;
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int b = 0; b < 4; ++b) out[i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

std::vector<StoredFingerprint> every_algorithm() {
  return {{"pdq", 1, bytes(33, 1)},       {"p_hash", 1, bytes(8, 2)},          {"d_hash", 1, bytes(8, 3)},
          {"wavelet", 1, bytes(8, 4)},    {"zernike", 1, bytes(20, 5)},        {"sscd", 1, embedding_bytes(2048)},
          {"dinohash", 1, bytes(16, 6)},  {"vsscd", 1, embedding_bytes(2048)}, {"vdino", 1, bytes(16, 7)}};
}

TEST(CollectFingerprints, PhotoTakesTheSevenPhotoSlotsAndNoVideoRows) {
  auto rows = every_algorithm();
  auto got = collect_fingerprints(false, bytes(32, 9), rows);
  EXPECT_EQ(got.set.pdq, bytes(33, 1));
  EXPECT_EQ(got.set.p_hash, bytes(8, 2));
  EXPECT_EQ(got.set.d_hash, bytes(8, 3));
  EXPECT_EQ(got.set.wavelet, bytes(8, 4));
  EXPECT_EQ(got.set.zernike, bytes(20, 5));
  ASSERT_TRUE(got.set.sscd);
  EXPECT_EQ(got.set.sscd->size(), 512u);
  EXPECT_FLOAT_EQ((*got.set.sscd)[3], 3.5f);
  EXPECT_EQ(got.set.dinohash, bytes(16, 6));  // not the video's vdino
  // A photo takes no pdq variants from these rows.
  EXPECT_TRUE(got.set.pdq_variants.empty());
}

TEST(CollectFingerprints, VideoTakesOnlyItsWholeVideoRows) {
  auto rows = every_algorithm();
  auto got = collect_fingerprints(true, {}, rows);
  // A video ignores the photo-hash rows even when they are present.
  EXPECT_FALSE(got.set.pdq || got.set.p_hash || got.set.d_hash || got.set.wavelet || got.set.zernike);
  ASSERT_TRUE(got.set.sscd);
  EXPECT_EQ(got.set.sscd->size(), 512u);
  EXPECT_EQ(got.set.dinohash, bytes(16, 7));
}

TEST(CollectFingerprints, EmbeddingMustHoldExactly512Floats) {
  struct Case {
    std::size_t length;
    bool kept;
  };
  // Lengths 2048 through 2051 are kept, so the 512 floats come from the first 2048 bytes with up
  // to 3 extra bytes tolerated. 2047, 2052 and 4096 are rejected.
  for (Case c : {Case{2047, false}, Case{2048, true}, Case{2050, true}, Case{2051, true}, Case{2052, false},
                 Case{4096, false}}) {
    std::vector<StoredFingerprint> rows{{"sscd", 1, embedding_bytes(c.length)}};
    EXPECT_EQ(collect_fingerprints(false, {}, rows).set.sscd.has_value(), c.kept) << c.length;
  }
}

// A 100-byte sscd row is rejected without clearing the earlier valid one. A second valid pdq row
// replaces the first.
TEST(CollectFingerprints, BadEmbeddingKeepsTheEarlierOneAndLaterRowsReplace) {
  std::vector<StoredFingerprint> rows{
      {"sscd", 1, embedding_bytes(2048)}, {"sscd", 1, embedding_bytes(100)}, {"pdq", 1, bytes(33, 1)},
      {"pdq", 1, bytes(33, 2)}};
  auto got = collect_fingerprints(false, {}, rows);
  EXPECT_TRUE(got.set.sscd.has_value());
  EXPECT_EQ(got.set.pdq, bytes(33, 2));
}

TEST(CollectFingerprints, OtherVersionsAndNamesAreIgnored) {
  std::vector<StoredFingerprint> rows{{"pdq", 2, bytes(33, 1)}, {"PDQ", 1, bytes(33, 1)}, {"phash", 1, bytes(8, 1)}};
  auto got = collect_fingerprints(false, {}, rows);
  EXPECT_FALSE(got.set.pdq || got.set.p_hash);
}

TEST(CollectFingerprints, DigestSlotIsTheFirst32BytesOfALongEnoughDigest) {
  EXPECT_FALSE(collect_fingerprints(false, bytes(16, 1), {}).blake3);
  std::vector<std::uint8_t> long_digest = bytes(40, 1);
  long_digest[31] = 7;
  auto got = collect_fingerprints(false, long_digest, {});
  ASSERT_TRUE(got.blake3);
  EXPECT_EQ((*got.blake3)[31], 7);
  EXPECT_FALSE(got.set.pdq || got.set.sscd || got.set.dinohash);
}

}  // namespace
}  // namespace morvane::catalog
