// Similarity scoring: tables of candidate pairs and signal values with the
// verdicts they must produce (numbers, labels, stages, reasons, evidence and
// explanation lines), plus the measuring sticks on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morvane/catalog/similarity/similarity_score.h"
#include "morvane/catalog/similarity/similarity_signals.h"
#include "similarity/similarity_rules.h"

using namespace morvane::catalog;

namespace {

using Bytes = std::vector<std::uint8_t>;

// n bytes of a fixed pattern, with the first `flipped` bits inverted.
Bytes hash_bytes(std::size_t n, std::size_t flipped = 0, std::uint8_t seed = 0x5A) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed * (i + 1) + 17 * i);
  for (std::size_t bit = 0; bit < flipped; ++bit) out[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return out;
}

// Two unit descriptors whose dot product is exactly `cosine` in single
// precision: (c, √(1−c²)) against (1, 0).
std::vector<float> descriptor_with_cosine(float cosine) {
  return {cosine, std::sqrt(1.0f - cosine * cosine)};
}
const std::vector<float> kReferenceDescriptor{1.0f, 0.0f};

// The descriptor cosine whose photo score is `score`: x^1.5 = score / 100.
float cosine_for_sscd_score(double score) {
  return static_cast<float>(0.7 + 0.3 * std::pow(score / 100.0, 2.0 / 3.0));
}

Blake3Digest digest_of(std::uint8_t seed) {
  Blake3Digest d{};
  d.fill(seed);
  return d;
}

MatchCandidate photo(std::string name = "a.jpg") {
  MatchCandidate c;
  c.kind = MatchCandidate::Kind::Photo;
  c.name = std::move(name);
  return c;
}

MatchCandidate video(std::optional<double> secs, std::string name = "v.mp4") {
  MatchCandidate c;
  c.kind = MatchCandidate::Kind::Video;
  c.duration_secs = secs;
  c.name = std::move(name);
  return c;
}

struct Expected {
  double percent;
  std::string label;
  std::string stage;
  std::vector<std::string> reasons;
  SimilarityEvidence evidence;
  std::vector<std::string> explanation;
};

struct PairCase {
  std::string what;
  std::function<std::pair<MatchCandidate, MatchCandidate>()> make;
  std::optional<Expected> expected;  // nullopt: no verdict
};

void expect_verdict(const std::optional<SimilarityVerdict>& got, const std::optional<Expected>& want,
                    const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_DOUBLE_EQ(got->percent, want->percent);
  EXPECT_EQ(got->label, want->label);
  EXPECT_EQ(got->stage, want->stage);
  EXPECT_EQ(got->reasons, want->reasons);
  EXPECT_EQ(got->evidence, want->evidence);
  EXPECT_EQ(got->score_explanation, want->explanation);
}

const std::string kCombineLine = "The two scores combine as 1 \u2212 (1 \u2212 SSCD)(1 \u2212 DINO)";

std::string sscd_line(const char* cos, const char* score) {
  return std::string("SSCD cosine ") + cos + "% mapped with ((cosine \u2212 70%) / 30%)^1.5 to " + score + "%";
}

}  // namespace

TEST(SimilarityScore, PairsGetTheirVerdictFromDigestsDurationsDescriptorsHashesAndCaptureTimes) {
  const std::vector<PairCase> cases = {
      {"a photo and a video with equal digests are not comparable",
       [] {
         auto a = photo(), b = video(10);
         a.blake3 = b.blake3 = digest_of(1);
         return std::pair{a, b};
       },
       std::nullopt},
      {"two videos with equal digests are an exact copy",
       [] {
         auto a = video(10, "clip.mp4"), b = video(99, "clip.MOV");
         a.blake3 = b.blake3 = digest_of(2);
         a.fingerprints.sscd = descriptor_with_cosine(0.2f);
         b.fingerprints.sscd = kReferenceDescriptor;
         return std::pair{a, b};
       },
       Expected{100.0,
                "Exact copy",
                "exact",
                {"identical bytes", "same file name"},
                {},
                {"BLAKE3 content hashes match: byte-identical (100%)"}}},
      {"videos of 100 s and 103 s are within the 3.09 s tolerance",
       [] {
         auto a = video(100), b = video(103);
         a.fingerprints.sscd = b.fingerprints.sscd = kReferenceDescriptor;
         return std::pair{a, b};
       },
       Expected{99.9,
                "Near identical",
                "video",
                {"same duration", "same file name"},
                {{"vsscd", 100.0}},
                {"Whole-video SSCD cosine 100.0% maps to 100.0% (floor 64%, ceiling 98%)", kCombineLine}}},
      {"videos of 100 s and 103.1 s are not (tolerance 3.093 s)",
       [] {
         auto a = video(100), b = video(103.1);
         a.fingerprints.sscd = b.fingerprints.sscd = kReferenceDescriptor;
         return std::pair{a, b};
       },
       std::nullopt},
      {"videos of 5.0 s and 5.9 s are within the one-second tolerance; no lengths' floor is 50%",
       [] {
         auto a = video(5.0), b = video(5.9, "other.mp4");
         a.fingerprints.sscd = descriptor_with_cosine(0.74f);
         b.fingerprints.sscd = kReferenceDescriptor;
         return std::pair{a, b};
       },
       Expected{50.0,
                "Possibly similar",
                "video",
                {"same duration"},
                {{"vsscd", 74.0}},
                {"Whole-video SSCD cosine 74.0% maps to 50.0% (floor 50%, ceiling 98%)", kCombineLine}}},
      {"two videos without lengths use the 50% floor",
       [] {
         auto a = video(std::nullopt), b = video(std::nullopt, "other.mp4");
         a.fingerprints.sscd = descriptor_with_cosine(0.74f);
         b.fingerprints.sscd = kReferenceDescriptor;
         return std::pair{a, b};
       },
       Expected{50.0,
                "Possibly similar",
                "video",
                {},
                {{"vsscd", 74.0}},
                {"Whole-video SSCD cosine 74.0% maps to 50.0% (floor 50%, ceiling 98%)", kCombineLine}}},
      {"clips of 120 s or more use the 65% floor",
       [] {
         auto a = video(150), b = video(150, "other.mp4");
         a.fingerprints.sscd = descriptor_with_cosine(0.815f);
         b.fingerprints.sscd = kReferenceDescriptor;
         return std::pair{a, b};
       },
       Expected{50.0,
                "Possibly similar",
                "video",
                {"same duration"},
                {{"vsscd", 81.5}},
                {"Whole-video SSCD cosine 81.5% maps to 50.0% (floor 65%, ceiling 98%)", kCombineLine}}},
      {"cosine 0.9 at 60 s with DINO agreement 90% combine to 93.2",
       [] {
         auto a = video(60), b = video(60, "other.mp4");
         a.fingerprints.sscd = descriptor_with_cosine(0.9f);
         b.fingerprints.sscd = kReferenceDescriptor;
         a.fingerprints.dinohash = hash_bytes(20);
         b.fingerprints.dinohash = hash_bytes(20, 16);  // 16 of 160 bits differ
         return std::pair{a, b};
       },
       Expected{93.2,
                "Similar",
                "video",
                {"same duration"},
                {{"vdino", 90.0}, {"vsscd", 90.0}},
                {"Whole-video SSCD cosine 90.0% maps to 78.5% (floor 61%, ceiling 98%)",
                 "Whole-video DINO hash agrees on 90.0% of bits, which maps to 68.2%", kCombineLine}}},
      {"the same pair with only the descriptor scores 78.5 and keeps the combination line",
       [] {
         auto a = video(60), b = video(60, "other.mp4");
         a.fingerprints.sscd = descriptor_with_cosine(0.9f);
         b.fingerprints.sscd = kReferenceDescriptor;
         return std::pair{a, b};
       },
       Expected{78.5,
                "Possibly similar",
                "video",
                {"same duration"},
                {{"vsscd", 90.0}},
                {"Whole-video SSCD cosine 90.0% maps to 78.5% (floor 61%, ceiling 98%)", kCombineLine}}},
      {"videos with neither descriptor nor hash in common are not comparable",
       [] {
         auto a = video(60), b = video(60);
         a.fingerprints.sscd = kReferenceDescriptor;
         b.fingerprints.dinohash = hash_bytes(32);
         return std::pair{a, b};
       },
       std::nullopt},
      {"photos whose only common fingerprint is an identical p_hash",
       [] {
         auto a = photo("IMG_0001.JPG"), b = photo("img_0001.heic");
         a.fingerprints.p_hash = b.fingerprints.p_hash = hash_bytes(8);
         return std::pair{a, b};
       },
       Expected{99.9,
                "Near identical",
                "perceptual",
                {"same file name"},
                {{"consensus", 100.0}, {"p_hash", 100.0}},
                {"Perceptual consensus supplied the base score: 100.0%"}}},
      {"SSCD cosine 0.7 gives a score of 0",
       [] {
         auto a = photo("x.jpg"), b = photo("y.jpg");
         a.fingerprints.sscd = descriptor_with_cosine(0.7f);
         b.fingerprints.sscd = kReferenceDescriptor;
         return std::pair{a, b};
       },
       Expected{0.0, "Possibly similar", "descriptor", {}, {{"sscd", 70.0}}, {sscd_line("70.0", "0.0")}}},
      {"SSCD cosine 0.85 gives 35.4",
       [] {
         auto a = photo("x.jpg"), b = photo("y.jpg");
         a.fingerprints.sscd = descriptor_with_cosine(0.85f);
         b.fingerprints.sscd = kReferenceDescriptor;
         return std::pair{a, b};
       },
       Expected{35.4, "Possibly similar", "descriptor", {}, {{"sscd", 85.0}}, {sscd_line("85.0", "35.4")}}},
      {"SSCD cosine 0.95 gives 76.1",
       [] {
         auto a = photo("x.jpg"), b = photo("y.jpg");
         a.width = b.width = 640;
         a.height = b.height = 480;
         a.fingerprints.sscd = descriptor_with_cosine(0.95f);
         b.fingerprints.sscd = kReferenceDescriptor;
         return std::pair{a, b};
       },
       Expected{76.1,
                "Possibly similar",
                "descriptor",
                {"same resolution"},
                {{"sscd", 95.0}},
                {sscd_line("95.0", "76.1")}}},
      {"an SSCD score of 95 with capture times 2.5 s apart is capped as a burst",
       [] {
         auto a = photo("x.jpg"), b = photo("y.jpg");
         a.fingerprints.sscd = descriptor_with_cosine(cosine_for_sscd_score(95.0));
         b.fingerprints.sscd = kReferenceDescriptor;
         a.taken_at = 1'700'000'000'000;
         b.taken_at = 1'700'000'002'500;
         return std::pair{a, b};
       },
       Expected{75.0,
                "Possibly similar",
                "descriptor",
                {"likely burst sequence"},
                {{"sscd", 99.0}},
                {sscd_line("99.0", "95.0"),
                 "Capture times differ by 2.500s: likely-burst safeguard caps the score at 75.0%"}}},
      {"identical capture times do not cap, and add \"same capture time\"",
       [] {
         auto a = photo("x.jpg"), b = photo("y.jpg");
         a.fingerprints.sscd = descriptor_with_cosine(cosine_for_sscd_score(95.0));
         b.fingerprints.sscd = kReferenceDescriptor;
         a.taken_at = b.taken_at = 1'700'000'000'000;
         return std::pair{a, b};
       },
       Expected{95.0,
                "Very similar",
                "descriptor",
                {"same capture time"},
                {{"sscd", 99.0}},
                {sscd_line("99.0", "95.0")}}},
      {"capture times from file modification times trigger no rule",
       [] {
         auto a = photo("x.jpg"), b = photo("y.jpg");
         a.fingerprints.sscd = descriptor_with_cosine(cosine_for_sscd_score(95.0));
         b.fingerprints.sscd = kReferenceDescriptor;
         a.taken_at = b.taken_at = 1'700'000'000'000;
         b.taken_at = 1'700'000'002'500;
         a.taken_source = "file_mtime";
         return std::pair{a, b};
       },
       Expected{95.0, "Very similar", "descriptor", {}, {{"sscd", 99.0}}, {sscd_line("99.0", "95.0")}}},
      {"equal file_mtime times give no \"same capture time\"",
       [] {
         auto a = photo("x.jpg"), b = photo("y.jpg");
         a.fingerprints.p_hash = b.fingerprints.p_hash = hash_bytes(8);
         a.taken_at = b.taken_at = 1'700'000'000'000;
         b.taken_source = "file_mtime";
         return std::pair{a, b};
       },
       Expected{99.9,
                "Near identical",
                "perceptual",
                {},
                {{"consensus", 100.0}, {"p_hash", 100.0}},
                {"Perceptual consensus supplied the base score: 100.0%"}}},
      {"review floor: an inconclusive descriptor and consensus within five minutes",
       [] {
         auto a = photo("x.jpg"), b = photo("y.jpg");
         a.fingerprints.sscd = descriptor_with_cosine(0.85f);
         b.fingerprints.sscd = kReferenceDescriptor;
         a.fingerprints.p_hash = hash_bytes(8);
         b.fingerprints.p_hash = hash_bytes(8, 18);  // 71.875 %
         a.taken_at = 1'700'000'000'000;
         b.taken_at = 1'700'000'060'250;
         return std::pair{a, b};
       },
       Expected{75.1,
                "Possibly similar",
                "descriptor",
                {"capture times within five minutes"},
                {{"consensus", 71.9}, {"p_hash", 71.9}, {"sscd", 85.0}},
                {sscd_line("85.0", "35.4"),
                 "Capture times differ by 60.250s and both visual stages are inconclusive: review-floor boost to "
                 "75.1%"}}},
      {"a descriptor below its floor gets a line and nothing else",
       [] {
         auto a = photo("x.jpg"), b = photo("y.jpg");
         a.fingerprints.sscd = descriptor_with_cosine(0.6f);
         b.fingerprints.sscd = kReferenceDescriptor;
         a.taken_at = 1'700'000'000'000;
         b.taken_at = 1'700'000'001'000;
         return std::pair{a, b};
       },
       Expected{0.0,
                "Possibly similar",
                "descriptor",
                {},
                {{"sscd", 60.0}},
                {sscd_line("60.0", "0.0"),
                 "Capture times differ by 1.000s, but the descriptor is below its 70% floor, so metadata adds "
                 "nothing"}}},
      {"a turned picture matched through a PDQ variant beats a weak descriptor",
       [] {
         auto a = photo("x.jpg"), b = photo("y.jpg");
         Bytes upright = hash_bytes(33);
         Bytes stored_b = hash_bytes(33, 128);  // half the bits differ from a's upright hash
         a.fingerprints.pdq = upright;
         b.fingerprints.pdq = stored_b;
         PdqHash turned{};
         std::copy_n(stored_b.begin(), 32, turned.begin());
         turned[31] ^= 0x03;  // 2 of 256 bits: 99.21875 %
         a.fingerprints.pdq_variants = {PdqHash{}, turned};
         a.fingerprints.sscd = descriptor_with_cosine(cosine_for_sscd_score(60.0));
         b.fingerprints.sscd = kReferenceDescriptor;
         return std::pair{a, b};
       },
       Expected{97.2,
                "Very similar",
                "perceptual",
                {"rotated or mirrored"},
                {{"consensus", 100.0}, {"pdq", 99.2}, {"sscd", 91.3}},
                {sscd_line("91.3", "60.0")}}},
      {"the variants of b are never compared with a",
       [] {
         auto a = photo("x.jpg"), b = photo("y.jpg");
         Bytes upright = hash_bytes(33);
         a.fingerprints.pdq = upright;
         b.fingerprints.pdq = hash_bytes(33, 128);
         PdqHash same{};
         std::copy_n(upright.begin(), 32, same.begin());
         b.fingerprints.pdq_variants = {same};
         return std::pair{a, b};
       },
       Expected{50.0,
                "Possibly similar",
                "perceptual",
                {},
                {{"consensus", 50.0}, {"pdq", 50.0}},
                {"Perceptual consensus supplied the base score: 50.0%"}}},
      {"photos with nothing comparable give no verdict",
       [] {
         auto a = photo(), b = photo();
         a.fingerprints.p_hash = hash_bytes(8);
         b.fingerprints.p_hash = hash_bytes(9);
         a.fingerprints.sscd = std::vector<float>{1.0f, 0.0f};
         b.fingerprints.sscd = std::vector<float>{1.0f, 0.0f, 0.0f};
         return std::pair{a, b};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto [a, b] = c.make();
    expect_verdict(score_similarity(a, b), c.expected, c.what);
  }
}

// Rules exercised with evidence values that whole 256-bit or 64-bit hashes
// cannot produce exactly (95 %, 80 %, ...).
TEST(SimilarityScore, SignalValuesDriveConsensusResizeTurnCaptureTimeAndRoundingRules) {
  struct SignalCase {
    std::string what;
    detail::PhotoSignals signals;
    std::function<void(MatchCandidate&, MatchCandidate&)> prepare;
    Expected expected;
  };
  const std::vector<SignalCase> cases = {
      {"all five hashes at 80% and no descriptor: consensus 89.0",
       {{{"pdq", 80}, {"p_hash", 80}, {"d_hash", 80}, {"wavelet", 80}, {"zernike", 80}}, 80.0, std::nullopt},
       nullptr,
       {89.0,
        "Possibly similar",
        "perceptual",
        {},
        {{"consensus", 89.0}, {"d_hash", 80.0}, {"p_hash", 80.0}, {"pdq", 80.0}, {"wavelet", 80.0}, {"zernike", 80.0}},
        {"Perceptual consensus supplied the base score: 89.0%"}}},
      {"4000 x 3000 against 2000 x 1500 with pdq 95, consensus 99 and SSCD 80 is a resized copy at 89.0",
       {{{"pdq", 95}, {"dinohash", 91}}, 95.0, cosine_for_sscd_score(80.0)},
       [](MatchCandidate& a, MatchCandidate& b) {
         a.width = 4000;
         a.height = 3000;
         b.width = 2000;
         b.height = 1500;
       },
       {89.0,
        "Possibly similar",
        "perceptual",
        {"resized copy"},
        {{"consensus", 99.0}, {"dinohash", 91.0}, {"pdq", 95.0}, {"sscd", 95.9}},
        {sscd_line("95.9", "80.0")}}},
      {"the same picture turned by 90 degrees and resized",
       {{{"pdq", 95}, {"dinohash", 91}}, 95.0, cosine_for_sscd_score(80.0)},
       [](MatchCandidate& a, MatchCandidate& b) {
         a.width = 3000;
         a.height = 4000;
         b.width = 2000;
         b.height = 1500;
       },
       {89.0,
        "Possibly similar",
        "perceptual",
        {"resized copy"},
        {{"consensus", 99.0}, {"dinohash", 91.0}, {"pdq", 95.0}, {"sscd", 95.9}},
        {sscd_line("95.9", "80.0")}}},
      {"a size difference below 1.3 is no resize",
       {{{"pdq", 95}, {"dinohash", 91}}, 95.0, cosine_for_sscd_score(80.0)},
       [](MatchCandidate& a, MatchCandidate& b) {
         a.width = 4000;
         a.height = 3000;
         b.width = 3600;
         b.height = 2700;
       },
       {80.0,
        "Possibly similar",
        "descriptor",
        {},
        {{"consensus", 99.0}, {"dinohash", 91.0}, {"pdq", 95.0}, {"sscd", 95.9}},
        {sscd_line("95.9", "80.0")}}},
      {"a quarter turn: upright below 80, best variant 98, SSCD 60 gives 96",
       {{{"pdq", 98}}, 70.0, cosine_for_sscd_score(60.0)},
       nullptr,
       {96.0,
        "Very similar",
        "perceptual",
        {"rotated or mirrored"},
        {{"consensus", 100.0}, {"pdq", 98.0}, {"sscd", 91.3}},
        {sscd_line("91.3", "60.0")}}},
      {"a turned match without a descriptor is flagged after the consensus",
       {{{"pdq", 98}}, 70.0, std::nullopt},
       nullptr,
       {99.9,
        "Near identical",
        "perceptual",
        {"rotated or mirrored"},
        {{"consensus", 100.0}, {"pdq", 98.0}},
        {"Perceptual consensus supplied the base score: 100.0%"}}},
      {"a score of exactly 75 is left alone by both capture-time rules",
       {{{"p_hash", 78}, {"d_hash", 66}}, std::nullopt, std::nullopt},
       [](MatchCandidate& a, MatchCandidate& b) {
         a.taken_at = 1'000'000;
         b.taken_at = 1'002'500;
       },
       {75.0,
        "Possibly similar",
        "perceptual",
        {},
        {{"consensus", 75.0}, {"d_hash", 66.0}, {"p_hash", 78.0}},
        {"Perceptual consensus supplied the base score: 75.0%"}}},
      {"a score of 98.95 rounds to 99.0, Near identical",
       {{{"p_hash", 95.95}}, std::nullopt, std::nullopt},
       nullptr,
       {99.0,
        "Near identical",
        "perceptual",
        {},
        {{"consensus", 99.0}, {"p_hash", 96.0}},
        {"Perceptual consensus supplied the base score: 99.0%"}}},
  };
  for (const auto& c : cases) {
    MatchCandidate a = photo("x.jpg"), b = photo("y.jpg");
    if (c.prepare) c.prepare(a, b);
    expect_verdict(detail::score_photo_signals(a, b, c.signals), c.expected, c.what);
  }
}

TEST(SimilarityScore, ScoringIsSymmetricWithoutVariants) {
  auto a = photo("x.jpg"), b = photo("y.jpg");
  a.fingerprints.pdq = hash_bytes(33);
  b.fingerprints.pdq = hash_bytes(33, 40);
  a.fingerprints.zernike = hash_bytes(20);
  b.fingerprints.zernike = hash_bytes(20, 9);
  a.fingerprints.sscd = descriptor_with_cosine(0.93f);
  b.fingerprints.sscd = kReferenceDescriptor;
  a.taken_at = 10'000;
  b.taken_at = 70'000;
  auto ab = score_similarity(a, b), ba = score_similarity(b, a);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->percent, ba->percent);
  EXPECT_EQ(ab->evidence, ba->evidence);
  EXPECT_EQ(ab->reasons, ba->reasons);
}

TEST(SimilaritySignals, BitSimilarityCountsEveryBit) {
  EXPECT_DOUBLE_EQ(bit_similarity(hash_bytes(8), hash_bytes(8)), 100.0);
  EXPECT_DOUBLE_EQ(bit_similarity(hash_bytes(32), hash_bytes(32, 64)), 75.0);
  // A zernike value is compared over all 160 bits, padding included.
  EXPECT_DOUBLE_EQ(bit_similarity(hash_bytes(20), hash_bytes(20, 16)), 90.0);
  EXPECT_FALSE(comparable_bit_similarity(hash_bytes(8), hash_bytes(9)));
  EXPECT_FALSE(comparable_bit_similarity(Bytes{}, Bytes{}));
  EXPECT_EQ(differing_bits(hash_bytes(33), hash_bytes(33, 77)), 77u);
}

TEST(SimilaritySignals, ConsensusVotesAndLabels) {
  struct {
    const char* algorithm;
    double similarity, vote;
  } votes[] = {{"zernike", 70, 50},  {"wavelet", 52, 50}, {"p_hash", 50, 50}, {"pdq", 100, 100},
               {"zernike", 100, 100}, {"wavelet", 80, 50 + 50 * 28.0 / 48.0}, {"zernike", 40, 0}};
  for (const auto& v : votes) EXPECT_DOUBLE_EQ(consensus_vote(v.algorithm, v.similarity), v.vote) << v.algorithm;

  EXPECT_DOUBLE_EQ(perceptual_consensus({{"p_hash", 100}}), 100.0);
  EXPECT_DOUBLE_EQ(perceptual_consensus({{"p_hash", 80}}), 83.0);
  EXPECT_DOUBLE_EQ(perceptual_consensus({{"p_hash", 70}}), 70.0);
  EXPECT_DOUBLE_EQ(round_one_decimal(
                       perceptual_consensus({{"pdq", 80}, {"p_hash", 80}, {"d_hash", 80}, {"wavelet", 80}, {"zernike", 80}})),
                   89.0);

  struct {
    double percent;
    const char* label;
  } labels[] = {{99.9, "Near identical"}, {99.0, "Near identical"},   {98.9, "Very similar"}, {95.0, "Very similar"},
                {94.9, "Similar"},        {90.0, "Similar"},          {89.9, "Possibly similar"}, {0.0, "Possibly similar"}};
  for (const auto& l : labels) EXPECT_EQ(similarity_label(l.percent), l.label) << l.percent;
  EXPECT_DOUBLE_EQ(round_one_decimal(98.95), 99.0);
  EXPECT_DOUBLE_EQ(round_one_decimal(-0.25), -0.3);
}

TEST(SimilaritySignals, VideoFloorsFollowTheClipLength) {
  EXPECT_FLOAT_EQ(video_descriptor_floor(video_length_factor(std::nullopt)), 0.5f);
  EXPECT_FLOAT_EQ(video_descriptor_floor(video_length_factor(10.0)), 0.5f);
  EXPECT_NEAR(video_descriptor_floor(video_length_factor(60.0)), 0.608, 0.0005);
  EXPECT_FLOAT_EQ(video_descriptor_floor(video_length_factor(120.0)), 0.65f);
  EXPECT_FLOAT_EQ(video_descriptor_floor(video_length_factor(3600.0)), 0.65f);
  EXPECT_DOUBLE_EQ(video_hash_term(97.0), 1.0);
  EXPECT_DOUBLE_EQ(video_hash_term(70.0), 0.0);
}

TEST(SimilaritySignals, FileNameStems) {
  struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"IMG_0001.JPG", "img_0001.heic", true},
      {"archive.tar.gz", "ARCHIVE.TAR.zip", true},
      {"archive.tar.gz", "archive.gz", false},
      {"README", "readme", true},
      {"\xC3\x89T\xC3\x89.jpg", "\xC3\xA9t\xC3\xA9.png", true},  // ÉTÉ / été
      {"photo1.jpg", "photo2.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_file_stem(c.a, c.b), c.same) << c.a << " / " << c.b;
  EXPECT_EQ(file_name_stem("archive.tar.gz"), "archive.tar");
  EXPECT_EQ(file_name_stem("noext"), "noext");
}

TEST(SimilarityScore, MetadataReasonsAndFingerprintFields) {
  auto a = photo("DSC_1.jpg"), b = photo("dsc_1.raw");
  a.width = b.width = 100;  // heights both absent count as equal
  a.taken_at = b.taken_at = 5;
  std::vector<std::string> reasons;
  add_metadata_reasons(a, b, reasons);
  EXPECT_EQ(reasons, (std::vector<std::string>{"same resolution", "same capture time", "same file name"}));

  b.height = 50;
  b.taken_at = 6;
  reasons.clear();
  add_metadata_reasons(a, b, reasons);
  EXPECT_EQ(reasons, (std::vector<std::string>{"same file name"}));

  FingerprintSet set;
  set.zernike = hash_bytes(20);
  set.dinohash = hash_bytes(32);
  set.sscd = kReferenceDescriptor;
  ASSERT_NE(fingerprint_field(set, "zernike"), nullptr);
  EXPECT_EQ(*fingerprint_field(set, "zernike"), *set.zernike);
  for (const char* name : {"pdq", "p_hash", "sscd", "dinohash", "blake3", ""}) {
    EXPECT_EQ(fingerprint_field(set, name), nullptr) << name;
  }
}
