/*
 * attach_candidate_fingerprints gives each vault candidate the fingerprints of the first of its
 * content ids that has rows in the map. It also derives a blake3 key and a pdq prefix key when the
 * lengths of the digest and the pdq allow it. s3_location_field maps exact field names, given as a
 * string or as raw bytes, to S3LocationField values.
 */
#include "morvane/agent/vault/vault_candidates.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane::agent {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A candidate with the given digest and content ids, always named a.jpg.
VaultCandidate candidate(Bytes digest, std::vector<std::int64_t> ids) {
  VaultCandidate c;
  c.item.digest = std::move(digest);
  c.item.name = "a.jpg";
  c.content_ids = std::move(ids);
  return c;
}

// Content ids are tried in order. 9 has no entry and 1 has an empty list, so 2 is the first with
// rows and gives the pdq; the p_hash of 3 is not merged in.
TEST(AttachCandidateFingerprints, FirstContentWithRowsWinsAndLaterRowsAreNotMerged) {
  FingerprintRowMap rows;
  rows[1] = {};
  rows[2] = {{"pdq", 1, Bytes(33, 2)}};
  rows[3] = {{"p_hash", 1, Bytes(8, 3)}};
  std::vector<VaultCandidate> in;
  in.push_back(candidate(Bytes(32, 7), {9, 1, 2, 3}));
  auto out = attach_candidate_fingerprints(std::move(in), rows);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].fingerprints.pdq, Bytes(33, 2));
  EXPECT_FALSE(out[0].fingerprints.p_hash);
  ASSERT_TRUE(out[0].pdq_prefix);
  // The pdq prefix comes from the chosen pdq bytes, all 2 here.
  EXPECT_EQ((*out[0].pdq_prefix)[0], 2);
  // The 32-byte digest yields a blake3 key, and the name is carried over from the item.
  ASSERT_TRUE(out[0].blake3);
  EXPECT_EQ(out[0].name, "a.jpg");
}

TEST(AttachCandidateFingerprints, KeysFollowTheLengthsOfDigestAndPdq) {
  struct Case {
    std::size_t digest_len;
    std::vector<std::int64_t> ids;
    std::size_t pdq_len;
    bool digest_key;
    bool pdq_key;
  };
  // Digests of 32 and 40 bytes give a blake3 key, and 16 bytes give none. A pdq key needs a
  // matched content row with a 33-byte pdq; no ids, an id missing from the map or a 31-byte pdq
  // give none.
  for (const Case& c : {Case{32, {}, 33, true, false}, Case{16, {5}, 33, false, true},
                        Case{40, {5}, 31, true, false}, Case{32, {6}, 33, true, false}}) {
    FingerprintRowMap rows;
    rows[5] = {{"pdq", 1, Bytes(c.pdq_len, 1)}};
    std::vector<VaultCandidate> in;
    in.push_back(candidate(Bytes(c.digest_len, 4), c.ids));
    auto out = attach_candidate_fingerprints(std::move(in), rows);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].blake3.has_value(), c.digest_key) << c.digest_len;
    EXPECT_EQ(out[0].pdq_prefix.has_value(), c.pdq_key) << c.pdq_len;
  }
  // An empty input gives an empty output.
  EXPECT_TRUE(attach_candidate_fingerprints({}, {}).empty());
}

// Keys are matched exactly and case-sensitively, and the byte-span overload must agree with the
// string one on every key.
TEST(S3LocationField, OnlyExactKeysMatch) {
  const std::vector<std::pair<std::string, std::optional<S3LocationField>>> cases{
      {"endpoint", S3LocationField::Endpoint},
      {"storageClass", S3LocationField::StorageClass},
      {"accessKeyId", S3LocationField::AccessKeyId},
      {"secretAccessKey", S3LocationField::SecretAccessKey},
      {"AccessKeyId", std::nullopt},
      {"access_key_id", std::nullopt},
      {"bucketName", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(s3_location_field(key), want) << key;
    Bytes raw(key.begin(), key.end());
    EXPECT_EQ(s3_location_field(std::span<const std::uint8_t>(raw)), want) << key;
  }
}

}  // namespace
}  // namespace morvane::agent
