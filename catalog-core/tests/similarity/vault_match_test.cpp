// Vault match workers: exact matches through the digest index, the best
// similar item at or above the threshold, the prefilter, cancellation, and
// the parallel run giving what one worker gives.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <vector>

#include "morvane/catalog/similarity/vault_match.h"

using namespace morvane::catalog;

namespace {

using Bytes = std::vector<std::uint8_t>;

// 32 bytes of a fixed pattern, so each hash built here differs from pdq_hash(0) in exactly
// `flipped` bits, all at the start.
PdqHash pdq_hash(std::size_t flipped = 0) {
  PdqHash h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0x3C * (i + 1) + 7 * i);
  for (std::size_t bit = 0; bit < flipped; ++bit) h[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return h;
}

// A photo with a PDQ hash `flipped` bits away from the reference hash; its
// score against a reference photo is the PDQ bit agreement's consensus.
MatchCandidate photo_with_pdq(std::size_t flipped, std::uint8_t digest_seed, std::int64_t size = 1000) {
  MatchCandidate c;
  c.kind = MatchCandidate::Kind::Photo;
  c.name = "p" + std::to_string(digest_seed) + ".jpg";
  PdqHash h = pdq_hash(flipped);
  c.fingerprints.pdq = Bytes(h.begin(), h.end());
  // After the 32 hash bytes, stored PDQ values carry a 33rd quality byte.
  c.fingerprints.pdq->push_back(100);  // quality byte
  // The prefix comes from the stored value; the prefilter test clears it to show that pairs
  // without one are skipped.
  c.pdq_prefix = pdq_prefix_of(c.fingerprints.pdq);
  // The digest is 32 copies of the seed, so equal seeds give equal digests and equal BLAKE3
  // values.
  c.digest = Bytes(32, digest_seed);
  c.blake3 = blake3_from_stored(c.digest);
  // The size lets tests give same-digest items different sizes.
  c.size_bytes = size;
  return c;
}

// Builds the index over the given vault and runs one content as a single-item chunk; the result
// has one slot per content.
std::vector<std::optional<ChunkMatch>> run_one(const MatchCandidate& content, const std::vector<MatchCandidate>& vault,
                                               double threshold = 50.0) {
  std::atomic<bool> cancel{false};
  auto index = build_vault_digest_index(vault);
  std::vector<MatchCandidate> chunk{content};
  return match_vault_chunk(chunk, cancel, index, vault, threshold);
}

void expect_match(const std::optional<ChunkMatch>& got, ChunkMatchKind kind, std::size_t position, double percent) {
  ASSERT_TRUE(got.has_value());
  // Kinds are compared through their word form, so a failure prints readable text.
  EXPECT_EQ(chunk_match_kind_word(got->kind), chunk_match_kind_word(kind));
  EXPECT_EQ(got->position, position);
  EXPECT_DOUBLE_EQ(got->percent, percent);
}

}  // namespace

TEST(VaultMatch, ExactDigestWinsWithoutScoring) {
  // Item 0 would score 100 as well (same BLAKE3), but the index names item 1.
  auto content = photo_with_pdq(0, 9, 500);
  // Same digest as the content but a size of 501, so the index passes it over.
  auto same_bytes_other_size = photo_with_pdq(0, 9, 501);
  // 200 bits away in PDQ, yet with the same digest and size, so the index picks it without
  // scoring.
  auto indexed = photo_with_pdq(200, 9, 500);
  auto results = run_one(content, {same_bytes_other_size, indexed});
  ASSERT_EQ(results.size(), 1u);
  expect_match(results[0], ChunkMatchKind::Exact, 1, 100.0);
}

TEST(VaultMatch, SameBytesMissedByTheIndexScoreAsSimilarHundred) {
  auto content = photo_with_pdq(0, 9, 500);
  // Same bytes with a size the index does not match: the pair is scored instead and comes out as
  // Similar at 100.
  auto results = run_one(content, {photo_with_pdq(0, 9, 777)});
  expect_match(results[0], ChunkMatchKind::Similar, 0, 100.0);
}

TEST(VaultMatch, BestSimilarItemAndTies) {
  auto content = photo_with_pdq(0, 1);
  // 20 bits: 92.1875 % agreement → consensus min(100, 92.2 + 3) = 95.2
  // 10 bits: 96.09375 % → 99.1; 60 bits: 76.5625 % → 79.6
  std::vector<MatchCandidate> vault{photo_with_pdq(60, 2), photo_with_pdq(10, 3), photo_with_pdq(20, 4),
                                    photo_with_pdq(10, 5)};
  // Items 1 and 3 both score 99.1, and the earlier position wins.
  auto results = run_one(content, vault);
  expect_match(results[0], ChunkMatchKind::Similar, 1, 99.1);  // the earlier of the two equal items
}

TEST(VaultMatch, ThresholdIsInclusive) {
  auto content = photo_with_pdq(0, 1);
  std::vector<MatchCandidate> vault{photo_with_pdq(60, 2)};
  auto verdict = score_similarity(content, vault[0]);
  ASSERT_TRUE(verdict);
  EXPECT_DOUBLE_EQ(verdict->percent, 79.6);
  // 79.6 passes at threshold 79.6 and fails at 79.7.
  expect_match(run_one(content, vault, 79.6)[0], ChunkMatchKind::Similar, 0, 79.6);
  EXPECT_FALSE(run_one(content, vault, 79.7)[0].has_value());
}

TEST(VaultMatch, OnlyPairsThroughThePrefilterReachScoring) {
  struct Case {
    const char* what;
    std::function<std::pair<MatchCandidate, MatchCandidate>()> make;
    bool matched;
  };
  // PDQ prefixes 76 bits apart still reach scoring, while 77 bits apart do not, unless the
  // descriptors' dot product is at least 0.5.
  const std::vector<Case> cases = {
      {"PDQ prefixes 76 bits apart reach scoring",
       [] { return std::pair{photo_with_pdq(0, 1), photo_with_pdq(76, 2)}; }, true},
      {"77 bits apart without descriptors do not",
       [] { return std::pair{photo_with_pdq(0, 1), photo_with_pdq(77, 2)}; }, false},
      // The descriptors differ in length, so only the prefilter reads them and
      // the score comes from the PDQ hashes alone (69.9).
      {"77 bits apart with a descriptor dot product of 0.5 do",
       [] {
         auto a = photo_with_pdq(0, 1), b = photo_with_pdq(77, 2);
         a.fingerprints.sscd = std::vector<float>{0.5f, std::sqrt(0.75f)};
         b.fingerprints.sscd = std::vector<float>{1.0f, 0.0f, 0.3f};
         return std::pair{a, b};
       },
       true},
      {"a dot product just below 0.5 does not",
       [] {
         auto a = photo_with_pdq(0, 1), b = photo_with_pdq(77, 2);
         // 0.49 against b's first two components, just under the 0.5 bar.
         a.fingerprints.sscd = std::vector<float>{0.49f, std::sqrt(1 - 0.49f * 0.49f)};
         b.fingerprints.sscd = std::vector<float>{1.0f, 0.0f, 0.3f};
         return std::pair{a, b};
       },
       false},
      {"photos without PDQ prefix and descriptor are never scored, whatever their hashes",
       [] {
         // Same PDQ and equal p_hash, but without a prefix or descriptor the pair never reaches
         // scoring.
         auto a = photo_with_pdq(0, 1), b = photo_with_pdq(0, 2);
         a.pdq_prefix.reset();
         b.pdq_prefix.reset();
         a.fingerprints.p_hash = b.fingerprints.p_hash = Bytes(8, 0x42);
         return std::pair{a, b};
       },
       false},
      {"a photo never matches a video item",
       [] {
         auto a = photo_with_pdq(0, 1), b = photo_with_pdq(0, 2);
         // Same PDQ and identical descriptors, but the kinds differ.
         b.kind = MatchCandidate::Kind::Video;
         a.fingerprints.sscd = b.fingerprints.sscd = std::vector<float>{1.0f, 0.0f};
         return std::pair{a, b};
       },
       false},
  };
  for (const auto& c : cases) {
    auto [content, item] = c.make();
    EXPECT_EQ(run_one(content, {item})[0].has_value(), c.matched) << c.what;
  }
}

TEST(VaultMatch, EmptyVaultAndCancelGiveNoMatches) {
  std::vector<MatchCandidate> contents{photo_with_pdq(0, 1), photo_with_pdq(5, 2), photo_with_pdq(9, 3)};
  std::vector<MatchCandidate> vault{photo_with_pdq(0, 1), photo_with_pdq(5, 7)};
  auto index = build_vault_digest_index(vault);

  std::atomic<bool> cancel{false};
  // An empty vault with an empty index still gives one empty slot per content.
  auto none = match_vault_chunk(contents, cancel, VaultDigestIndex{}, {}, 50.0);
  ASSERT_EQ(none.size(), 3u);
  for (const auto& r : none) EXPECT_FALSE(r.has_value());

  // With cancel set before the call, every slot stays empty, but the result keeps one slot per
  // content.
  cancel = true;
  auto cancelled = match_vault_chunk(contents, cancel, index, vault, 50.0);
  ASSERT_EQ(cancelled.size(), 3u);
  for (const auto& r : cancelled) EXPECT_FALSE(r.has_value());
  // The parallel run reports cancelled and still returns three slots.
  auto run = match_vault_contents(contents, vault, index, 50.0, cancel, 2);
  EXPECT_TRUE(run.cancelled);
  EXPECT_EQ(run.matches.size(), 3u);
}

TEST(VaultMatch, ParallelRunEqualsOneWorker) {
  std::vector<MatchCandidate> contents, vault;
  // (i·7) mod 90 flipped bits give a spread of distances, so some pairs pass the 80 threshold and
  // some do not.
  for (std::size_t i = 0; i < 37; ++i) contents.push_back(photo_with_pdq((i * 7) % 90, static_cast<std::uint8_t>(i)));
  for (std::size_t i = 0; i < 23; ++i) {
    // Seeds start at 100, clear of the contents' 0–36, so no vault item shares a digest with a
    // content except the copy below.
    vault.push_back(photo_with_pdq((i * 11) % 100, static_cast<std::uint8_t>(100 + i)));
  }
  // The copy sits at position 23, after the generated items, and must be found through the index.
  vault.push_back(contents[5]);  // one exact copy
  auto index = build_vault_digest_index(vault);
  std::atomic<bool> cancel{false};
  auto sequential = match_vault_chunk(contents, cancel, index, vault, 80.0);
  // 50 workers exceeds the 37 contents.
  for (std::size_t workers : {1u, 3u, 8u, 50u}) {
    auto run = match_vault_contents(contents, vault, index, 80.0, cancel, workers);
    EXPECT_FALSE(run.cancelled);
    ASSERT_EQ(run.matches.size(), sequential.size());
    for (std::size_t i = 0; i < sequential.size(); ++i) {
      ASSERT_EQ(run.matches[i].has_value(), sequential[i].has_value()) << i;
      if (!sequential[i]) continue;
      EXPECT_EQ(run.matches[i]->position, sequential[i]->position);
      // Exact equality: every worker count must score the pairs identically.
      EXPECT_EQ(run.matches[i]->percent, sequential[i]->percent);
    }
  }
  expect_match(sequential[5], ChunkMatchKind::Exact, 23, 100.0);
}

TEST(VaultMatch, WorkerCount) {
  struct {
    unsigned processors;
    std::size_t workers;
  } cases[] = {{0, 3}, {1, 1}, {2, 1}, {4, 3}, {9, 8}, {64, 8}};
  // Per the table: one fewer than the processor count, at least 1 and at most 8, while 0
  // processors gives 3.
  for (const auto& c : cases) EXPECT_EQ(vault_match_worker_count(c.processors), c.workers) << c.processors;
}
