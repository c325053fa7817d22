/*
 * Checks how fingerprint rows are written and read back by algorithm name for a single content row
 * in a fresh catalogue. It covers the null rows written for a picture too small to hash,
 * replacement when a row is rewritten, the params string each algorithm gets by default or from
 * its entry, refusal of a batch that names an unknown algorithm, and the byte form of float
 * vectors.
 */
#include "morvane/catalog/fingerprint/fingerprint_rows.h"

#include <gtest/gtest.h>

#include "support/fingerprint_test_images.h"
#include "morvane/base/files/file_util.h"

namespace morvane::catalog {
namespace {

// dir_ is declared before db_, so the catalogue is closed before the temporary folder is
// destroyed.
class FingerprintRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("fp-rows");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    auto db = open_catalog(dir_->path() / "catalog.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = std::move(*db);
    // The fingerprint rows written by each test refer to this content row.
    ASSERT_TRUE(db_.execute("INSERT INTO content (exact_digest, size_bytes, created_at) VALUES (x'01', 10, 0)"));
    content_id_ = db_.last_insert_rowid();
  }

  std::int64_t count_rows() {
    auto stmt = db_.prepare("SELECT COUNT(*) FROM content_fingerprint");
    EXPECT_TRUE(stmt && *stmt->step());
    return stmt->column_int64(0);
  }

  std::optional<base::TempDir> dir_;
  Database db_;
  std::int64_t content_id_ = 0;
};

// A 7 x 7 picture yields no hash values. One entry per algorithm is still written, each with a
// NULL value and the pivot params.
TEST_F(FingerprintRows, TinyPhotoGetsFiveNullRowsWithPivotParams) {
  const auto pic = testing::uniform_picture(7, 7, 10, 200, 30);
  const auto entries = perceptual_fingerprint_entries(compute_perceptual_hashes(pic.rgb, 7, 7));
  ASSERT_EQ(entries.size(), 5u);
  ASSERT_TRUE(write_fingerprint_entries(db_, content_id_, entries, 1700000000));
  for (const char* algo : {"pdq", "p_hash", "d_hash", "wavelet", "zernike"}) {
    auto row = read_fingerprint_row(db_, content_id_, algo);
    ASSERT_TRUE(row.has_value() && row->has_value()) << algo;
    EXPECT_FALSE((*row)->value.has_value()) << algo;
    EXPECT_EQ((*row)->params, "input=pivot-512") << algo;
    EXPECT_EQ((*row)->version, 1);
    EXPECT_EQ((*row)->computed_at, 1700000000);
  }
  EXPECT_EQ(count_rows(), 5);
}

TEST_F(FingerprintRows, RewritingReplacesValueAndTime) {
  const std::vector<float> first(512, 0.5f);
  const std::vector<float> second(512, -0.25f);
  // 512 floats at four bytes each give the 2048 bytes checked below.
  ASSERT_TRUE(write_fingerprint_row(db_, content_id_, "sscd", float_vector_bytes(first), 100));
  // A second write for the same algorithm replaces the row instead of adding one.
  ASSERT_TRUE(write_fingerprint_row(db_, content_id_, "sscd", float_vector_bytes(second), 200));
  EXPECT_EQ(count_rows(), 1);
  auto row = read_fingerprint_row(db_, content_id_, "sscd");
  ASSERT_TRUE(row && *row && (*row)->value);
  EXPECT_EQ((*row)->computed_at, 200);
  EXPECT_EQ((*row)->params, "model=bundled;input=center-crop");
  ASSERT_EQ((*row)->value->size(), 2048u);
  EXPECT_EQ(float_vector_from_bytes(*(*row)->value), second);
}

TEST_F(FingerprintRows, ParamsFollowTheAlgorithm) {
  const std::vector<std::uint8_t> bits(32, 0x5A);
  for (const auto& a : kFingerprintAlgorithms) ASSERT_TRUE(write_fingerprint_row(db_, content_id_, a.name, bits, 1));
  // These three algorithms get an empty params string by default.
  for (const char* algo : {"dinohash", "vsscd", "vdino"}) EXPECT_EQ((*read_fingerprint_row(db_, content_id_, algo))->params, "");
  EXPECT_EQ((*read_fingerprint_row(db_, content_id_, "wavelet"))->params, "input=pivot-512");
  // An entry that carries its own params string is stored with it instead of the algorithm's
  // default.
  const std::vector<FingerprintEntry> stand_in{{"sscd", bits, "model=stand-in;input=center-crop"}};
  ASSERT_TRUE(write_fingerprint_entries(db_, content_id_, stand_in, 2));
  EXPECT_EQ((*read_fingerprint_row(db_, content_id_, "sscd"))->params, "model=stand-in;input=center-crop");
}

// pdq is valid and comes first, yet no row is written: the whole batch is refused. A missing row
// then reads as an empty optional, not as an error.
TEST_F(FingerprintRows, UnknownAlgorithmWritesNothing) {
  const std::vector<FingerprintEntry> entries{{"pdq", std::nullopt}, {"blake3", std::nullopt}};
  const auto r = write_fingerprint_entries(db_, content_id_, entries, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "unknown fingerprint algorithm: blake3");
  EXPECT_EQ(count_rows(), 0);
  EXPECT_FALSE(read_fingerprint_row(db_, content_id_, "pdq")->has_value());
}

// Each float becomes four bytes, low byte first. A 5-byte buffer does not split into whole floats
// and is refused.
TEST(FloatVectorBytes, LittleEndianInOrder) {
  const std::vector<float> v{1.0f, -2.0f};
  EXPECT_EQ(float_vector_bytes(v), (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  EXPECT_FALSE(float_vector_from_bytes(std::vector<std::uint8_t>(5)).has_value());
}

}  // namespace
}  // namespace morvane::catalog
