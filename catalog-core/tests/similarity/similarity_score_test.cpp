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
  // Byte i is seed·(i+1)+17·i cut to eight bits. Two calls with the same length and seed therefore
  // give the same bytes, and they differ only where bits are flipped.
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed * (i + 1) + 17 * i);
  // Bits are flipped from the lowest bit of byte 0 upward, so flipped must be at most 8·n. For
  // example, hash_bytes(8, 18) inverts bytes 0 and 1 entirely plus the two low bits of byte 2,
  // leaving 46 of 64 bits equal, which is 71.875%.
  for (std::size_t bit = 0; bit < flipped; ++bit) out[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return out;
}

// Two unit descriptors whose dot product is exactly `cosine` in single
// precision: (c, √(1−c²)) against (1, 0).
std::vector<float> descriptor_with_cosine(float cosine) {
  // The second component makes the vector unit length, so against kReferenceDescriptor the dot
  // product is the first component alone; 0.85 gives (0.85, about 0.527).
  return {cosine, std::sqrt(1.0f - cosine * cosine)};
}
// Every descriptor case puts this vector on b and the tuned vector on a.
const std::vector<float> kReferenceDescriptor{1.0f, 0.0f};

// The descriptor cosine whose photo score is `score`: x^1.5 = score / 100.
float cosine_for_sscd_score(double score) {
  // Inverts the photo descriptor mapping score = ((cosine − 0.7) / 0.3)^1.5 · 100. A score of 60
  // gives 0.7 + 0.3 · 0.6^(2/3) ≈ 0.913, which the verdicts print as cosine 91.3, and a score of
  // 95 gives about 0.990.
  return static_cast<float>(0.7 + 0.3 * std::pow(score / 100.0, 2.0 / 3.0));
}

// Every byte of the digest is the seed, so equal seeds give equal digests and different seeds give
// different ones.
Blake3Digest digest_of(std::uint8_t seed) {
  Blake3Digest d{};
  d.fill(seed);
  return d;
}

// Only kind and name are set; dimensions, capture time and fingerprints keep MatchCandidate's
// defaults until a case fills them.
MatchCandidate photo(std::string name = "a.jpg") {
  MatchCandidate c;
  c.kind = MatchCandidate::Kind::Photo;
  c.name = std::move(name);
  return c;
}

// Passing nullopt leaves the clip length unknown, which is the case the 50% floor tests use.
MatchCandidate video(std::optional<double> secs, std::string name = "v.mp4") {
  MatchCandidate c;
  c.kind = MatchCandidate::Kind::Video;
  c.duration_secs = secs;
  c.name = std::move(name);
  return c;
}

// The whole verdict a case expects; the evidence entries in the tables are written in name order.
struct Expected {
  double percent;
  std::string label;
  std::string stage;
  std::vector<std::string> reasons;
  SimilarityEvidence evidence;
  std::vector<std::string> explanation;
};

// make builds a fresh pair each time it is called, so cases never share candidates.
struct PairCase {
  std::string what;
  std::function<std::pair<MatchCandidate, MatchCandidate>()> make;
  std::optional<Expected> expected;  // nullopt: no verdict
};

// Compares every field of a verdict. percent uses EXPECT_DOUBLE_EQ, so table values must be the
// one-decimal figures the scorer reports.
void expect_verdict(const std::optional<SimilarityVerdict>& got, const std::optional<Expected>& want,
                    const std::string& what) {
  // Tags every failure below with the case name, since all cases run in one loop.
  SCOPED_TRACE(what);
  // On a mismatch, ASSERT returns from this helper, so the dereferences below never touch an empty
  // optional.
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_DOUBLE_EQ(got->percent, want->percent);
  EXPECT_EQ(got->label, want->label);
  EXPECT_EQ(got->stage, want->stage);
  EXPECT_EQ(got->reasons, want->reasons);
  EXPECT_EQ(got->evidence, want->evidence);
  EXPECT_EQ(got->score_explanation, want->explanation);
}

// Uses U+2212 minus signs, so the scorer's text must contain the same characters byte for byte.
const std::string kCombineLine = "The two scores combine as 1 \u2212 (1 \u2212 SSCD)(1 \u2212 DINO)";

// Takes percentages as preformatted text, so tables write them with exactly one decimal, as the
// scorer prints them.
std::string sscd_line(const char* cos, const char* score) {
  return std::string("SSCD cosine ") + cos + "% mapped with ((cosine \u2212 70%) / 30%)^1.5 to " + score + "%";
}

// The floor is written without decimals, for example "64" for a 100 s clip.
std::string video_sscd_line(const char* cos, const char* score, const char* floor) {
  return std::string("Whole-video SSCD cosine ") + cos + "% maps to " + score + "% (floor " + floor +
         "%, ceiling 98%)";
}

// Base capture time in milliseconds; a test's offsets are added to it for b.
constexpr std::int64_t kTakenAt = 1'700'000'000'000;

}  // namespace

TEST(SimilarityScore, PairsGetTheirVerdictFromDigestsDurationsDescriptorsHashesAndCaptureTimes) {
  const std::vector<PairCase> cases = {
      {"a photo and a video with equal digests are not comparable",
       [] {
         // Equal digests are not enough when the kinds differ: a photo and a video give no verdict
         // at all.
         auto a = photo(), b = video(10);
         a.blake3 = b.blake3 = digest_of(1);
         return std::pair{a, b};
       },
       std::nullopt},
      {"two videos with equal digests are an exact copy",
       [] {
         // Durations of 10 s and 99 s and a descriptor cosine of 0.2 play no part: equal digests
         // alone give the exact verdict with empty evidence. The stems clip and clip match without
         // regard to case.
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
      {"videos with neither descriptor nor hash in common are not comparable",
       [] {
         // a has only a descriptor and b only a DINO hash, so no signal exists on both sides even
         // though the durations agree.
         auto a = video(60), b = video(60);
         a.fingerprints.sscd = kReferenceDescriptor;
         b.fingerprints.dinohash = hash_bytes(32);
         return std::pair{a, b};
       },
       std::nullopt},
      {"photos whose only common fingerprint is an identical p_hash",
       [] {
         // The stems match without regard to case despite different extensions. Consensus is 100,
         // yet the verdict reports 99.9, so a perceptual-only match stays below the exact-copy
         // score.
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
      {"equal file_mtime times give no \"same capture time\"",
       [] {
         // Only b's time is marked file_mtime, and that alone keeps equal times from giving "same
         // capture time".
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
         // The descriptor at 0.85 scores 35.4, and the p_hash agrees on 46 of 64 bits. Both stages
         // are inconclusive, so the review floor lifts the result to 75.1 while the stage stays
         // descriptor.
         auto a = photo("x.jpg"), b = photo("y.jpg");
         a.fingerprints.sscd = descriptor_with_cosine(0.85f);
         b.fingerprints.sscd = kReferenceDescriptor;
         a.fingerprints.p_hash = hash_bytes(8);
         b.fingerprints.p_hash = hash_bytes(8, 18);  // 71.875 %
         a.taken_at = 1'700'000'000'000;
         // 60,250 ms after a, which the explanation prints as 60.250s.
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
      {"a turned picture matched through a PDQ variant beats a weak descriptor",
       [] {
         auto a = photo("x.jpg"), b = photo("y.jpg");
         // 33 bytes, like a stored PDQ value with a trailing byte. The next case shows the
         // comparison runs over 256 bits, since 128 flipped bits score 50.0 there.
         Bytes upright = hash_bytes(33);
         Bytes stored_b = hash_bytes(33, 128);  // half the bits differ from a's upright hash
         a.fingerprints.pdq = upright;
         b.fingerprints.pdq = stored_b;
         PdqHash turned{};
         // The variant takes b's first 32 bytes without the trailing byte and then differs from
         // them in two bits.
         std::copy_n(stored_b.begin(), 32, turned.begin());
         turned[31] ^= 0x03;  // 2 of 256 bits: 99.21875 %
         // a carries two variants, and its best agreement with b, 99.2, becomes the pdq evidence.
         // b's stored hash is half different from a's upright one, and the match is reported as
         // rotated or mirrored.
         a.fingerprints.pdq_variants = {PdqHash{}, turned};
         // A descriptor score of 60 alone would be a weak match; the variant lifts the verdict to
         // 97.2.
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
         // b's only variant equals a's upright hash. Even so, the score stays at the 50% of the
         // upright comparison, because only a's variants are tried.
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
         // Both fingerprints differ in length (8 vs 9 bytes, 2 vs 3 floats), so neither counts and
         // there is no verdict.
         auto a = photo(), b = photo();
         a.fingerprints.p_hash = hash_bytes(8);
         b.fingerprints.p_hash = hash_bytes(9);
         a.fingerprints.sscd = std::vector<float>{1.0f, 0.0f};
         b.fingerprints.sscd = std::vector<float>{1.0f, 0.0f, 0.0f};
         return std::pair{a, b};
       },
       std::nullopt},
  };
  // make() runs inside the loop, so each case gets its own fresh candidates.
  for (const auto& c : cases) {
    auto [a, b] = c.make();
    expect_verdict(score_similarity(a, b), c.expected, c.what);
  }
}

// Rules exercised with evidence values that whole 256-bit or 64-bit hashes
// cannot produce exactly (95 %, 80 %, ...).
TEST(SimilarityScore, SignalValuesDriveConsensusTurnCaptureTimeAndRoundingRules) {
  // Feeds detail::score_photo_signals ready-made signal values instead of fingerprints, so any
  // similarity, such as 95.95, can be set.
  struct SignalCase {
    std::string what;
    // The list holds per-algorithm similarities. The second value is the upright PDQ agreement: 80
    // beside a list entry of 80 gives no turn, while 70 against 98 does. The third value is an
    // optional descriptor cosine.
    detail::PhotoSignals signals;
    std::function<void(MatchCandidate&, MatchCandidate&)> prepare;
    Expected expected;
  };
  // Worked example for the last case: a single p_hash of 95.95 gets a consensus of 95.95 + 3 =
  // 98.95, which rounds to 99.0 and reaches Near identical, while the evidence shows the p_hash
  // rounded to 96.0.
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
         // 2,500 ms apart is close enough for the burst cap at 75.0, but a consensus of exactly 75
         // is neither capped nor raised by the review floor.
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
    // The stems x and y differ, so no case gains "same file name".
    MatchCandidate a = photo("x.jpg"), b = photo("y.jpg");
    if (c.prepare) c.prepare(a, b);
    expect_verdict(detail::score_photo_signals(a, b, c.signals), c.expected, c.what);
  }
}

// Both videos carry a whole-video descriptor (b's the reference, a's at
// `cosine` to it); the length of the clips sets the descriptor floor. Every
// verdict is of the video stage and ends with the combination line.
TEST(SimilarityScore, VideoPairsScoreTheirDescriptorsAgainstALengthFloor) {
  // Holds only the parts that vary: the stage is always "video", and the loop appends the
  // combination line.
  struct VideoVerdict {
    double percent;
    std::string label;
    std::vector<std::string> reasons;
    SimilarityEvidence evidence;
    std::vector<std::string> lines;  // before the combination line
  };
  struct VideoCase {
    std::string what;
    // nullopt means an unknown length. 100 s against 103 s is inside the tolerance, while 103.1 s
    // is outside it (3.093 s, 3% of the longer clip), and then there is no verdict at all; 5.0 s
    // against 5.9 s falls under the one-second tolerance.
    std::optional<double> a_secs, b_secs;
    std::string b_name;
    float cosine;
    std::optional<std::size_t> dino_bits_flipped;  // both carry a DINO hash, this many of 160 bits apart
    std::optional<VideoVerdict> expected;
  };
  // Floors by length in these cases: 50% for unknown or 5 s clips, 61% at 60 s, 64% at 100 s and
  // 65% at 150 s. Cosine 0.74 against a 50% floor and 0.815 against a 65% floor both map to 50.0.
  const std::vector<VideoCase> cases = {
      {"videos of 100 s and 103 s are within the 3.09 s tolerance", 100, 103, "v.mp4", 1.0f, std::nullopt,
       VideoVerdict{99.9, "Near identical", {"same duration", "same file name"}, {{"vsscd", 100.0}},
                    {video_sscd_line("100.0", "100.0", "64")}}},
      {"videos of 100 s and 103.1 s are not (tolerance 3.093 s)", 100, 103.1, "v.mp4", 1.0f, std::nullopt,
       std::nullopt},
      {"videos of 5.0 s and 5.9 s are within the one-second tolerance; no lengths' floor is 50%", 5.0, 5.9,
       "other.mp4", 0.74f, std::nullopt,
       VideoVerdict{50.0, "Possibly similar", {"same duration"}, {{"vsscd", 74.0}},
                    {video_sscd_line("74.0", "50.0", "50")}}},
      {"two videos without lengths use the 50% floor", std::nullopt, std::nullopt, "other.mp4", 0.74f, std::nullopt,
       VideoVerdict{50.0, "Possibly similar", {}, {{"vsscd", 74.0}}, {video_sscd_line("74.0", "50.0", "50")}}},
      {"clips of 120 s or more use the 65% floor", 150, 150, "other.mp4", 0.815f, std::nullopt,
       VideoVerdict{50.0, "Possibly similar", {"same duration"}, {{"vsscd", 81.5}},
                    {video_sscd_line("81.5", "50.0", "65")}}},
      {"cosine 0.9 at 60 s with DINO agreement 90% combine to 93.2", 60, 60, "other.mp4", 0.9f, 16,
       VideoVerdict{93.2, "Similar", {"same duration"}, {{"vdino", 90.0}, {"vsscd", 90.0}},
                    {video_sscd_line("90.0", "78.5", "61"),
                     "Whole-video DINO hash agrees on 90.0% of bits, which maps to 68.2%"}}},
      {"the same pair with only the descriptor scores 78.5 and keeps the combination line", 60, 60, "other.mp4", 0.9f,
       std::nullopt,
       VideoVerdict{78.5, "Possibly similar", {"same duration"}, {{"vsscd", 90.0}},
                    {video_sscd_line("90.0", "78.5", "61")}}},
  };
  for (const auto& c : cases) {
    auto a = video(c.a_secs), b = video(c.b_secs, c.b_name);
    // a's descriptor carries the case's cosine against b's reference.
    a.fingerprints.sscd = descriptor_with_cosine(c.cosine);
    b.fingerprints.sscd = kReferenceDescriptor;
    if (c.dino_bits_flipped) {
      // 20 bytes give 160 bits, and 16 flipped bits leave 90.0% agreement, which maps to 68.2.
      // With the descriptor's 78.5 the combination gives 1 − 0.215 · 0.318 ≈ 0.932, that is 93.2.
      a.fingerprints.dinohash = hash_bytes(20);
      b.fingerprints.dinohash = hash_bytes(20, *c.dino_bits_flipped);
    }
    // Stays nullopt for cases expecting no verdict. The combination line is added to every
    // expected verdict, even when no DINO hash is present.
    std::optional<Expected> expected;
    if (const auto& v = c.expected) {
      expected = Expected{v->percent, v->label, "video", v->reasons, v->evidence, v->lines};
      expected->explanation.push_back(kCombineLine);
    }
    expect_verdict(score_similarity(a, b), expected, c.what);
  }
}

// Photos x.jpg and y.jpg whose only fingerprint is a descriptor (y's the
// reference, x's at `cosine` to it), with the capture times and sizes that
// drive the metadata rules.
TEST(SimilarityScore, PhotoDescriptorScoresAndCaptureTimeRules) {
  struct PhotoCase {
    std::string what;
    float cosine;
    std::optional<std::int64_t> b_taken_after_ms;  // both taken, b this much after a at kTakenAt
    bool a_time_from_mtime = false;
    bool same_resolution = false;
    Expected expected;
  };
  // About 0.990, which the verdicts print as cosine 99.0 and which maps back to a score of 95.
  const float sscd_95 = cosine_for_sscd_score(95.0);
  // Worked values: 0.85 gives (0.15/0.3)^1.5 = 0.5^1.5 ≈ 0.354, printed 35.4, and 0.95 gives
  // (0.25/0.3)^1.5 ≈ 0.761. At 0.7 the score is 0, and at 0.6, below the floor, it is 0 as well.
  // Times 2.5 s apart cap 95 to 75 as a burst.
  const std::vector<PhotoCase> cases = {
      {"SSCD cosine 0.7 gives a score of 0", 0.7f, std::nullopt, false, false,
       {0.0, "Possibly similar", "descriptor", {}, {{"sscd", 70.0}}, {sscd_line("70.0", "0.0")}}},
      {"SSCD cosine 0.85 gives 35.4", 0.85f, std::nullopt, false, false,
       {35.4, "Possibly similar", "descriptor", {}, {{"sscd", 85.0}}, {sscd_line("85.0", "35.4")}}},
      {"SSCD cosine 0.95 gives 76.1", 0.95f, std::nullopt, false, true,
       {76.1, "Possibly similar", "descriptor", {"same resolution"}, {{"sscd", 95.0}}, {sscd_line("95.0", "76.1")}}},
      {"an SSCD score of 95 with capture times 2.5 s apart is capped as a burst", sscd_95, 2'500, false, false,
       {75.0,
        "Possibly similar",
        "descriptor",
        {"likely burst sequence"},
        {{"sscd", 99.0}},
        {sscd_line("99.0", "95.0"), "Capture times differ by 2.500s: likely-burst safeguard caps the score at 75.0%"}}},
      {"identical capture times do not cap, and add \"same capture time\"", sscd_95, 0, false, false,
       {95.0, "Very similar", "descriptor", {"same capture time"}, {{"sscd", 99.0}}, {sscd_line("99.0", "95.0")}}},
      {"capture times from file modification times trigger no rule", sscd_95, 2'500, true, false,
       {95.0, "Very similar", "descriptor", {}, {{"sscd", 99.0}}, {sscd_line("99.0", "95.0")}}},
      {"a descriptor below its floor gets a line and nothing else", 0.6f, 1'000, false, false,
       {0.0,
        "Possibly similar",
        "descriptor",
        {},
        {{"sscd", 60.0}},
        {sscd_line("60.0", "0.0"),
         "Capture times differ by 1.000s, but the descriptor is below its 70% floor, so metadata adds nothing"}}},
  };
  for (const auto& c : cases) {
    auto a = photo("x.jpg"), b = photo("y.jpg");
    a.fingerprints.sscd = descriptor_with_cosine(c.cosine);
    b.fingerprints.sscd = kReferenceDescriptor;
    // Without an offset neither photo has a capture time, so no time rule can apply.
    if (c.b_taken_after_ms) {
      a.taken_at = kTakenAt;
      b.taken_at = kTakenAt + *c.b_taken_after_ms;
    }
    // Marking only a's time as file_mtime is enough to keep every capture-time rule out.
    if (c.a_time_from_mtime) a.taken_source = "file_mtime";
    if (c.same_resolution) {
      // Equal sizes on both sides add the "same resolution" reason.
      a.width = b.width = 640;
      a.height = b.height = 480;
    }
    expect_verdict(score_similarity(a, b), c.expected, c.what);
  }
}

// One set of signals (pdq 95, consensus 99, SSCD score 80) under different
// picture sizes: only a scale of 1.3 or more, either way up, is a resize.
TEST(SimilarityScore, ResizedCopyNeedsAScaleOfAtLeast1Point3) {
  struct Size {
    std::int64_t width, height;
  };
  struct ResizeCase {
    std::string what;
    Size a, b;
    double percent;
    std::string stage;
    std::vector<std::string> reasons;
  };
  // 4000/2000 = 2 is a resize, also when one side is turned to 3000 × 4000. 4000/3600 ≈ 1.11 is
  // not, and the verdict then falls back to the descriptor's 80 with stage descriptor instead of
  // 89 perceptual.
  const std::vector<ResizeCase> cases = {
      {"4000 x 3000 against 2000 x 1500 is a resized copy at 89.0", {4000, 3000}, {2000, 1500}, 89.0, "perceptual",
       {"resized copy"}},
      {"the same picture turned by 90 degrees and resized", {3000, 4000}, {2000, 1500}, 89.0, "perceptual",
       {"resized copy"}},
      {"a size difference below 1.3 is no resize", {4000, 3000}, {3600, 2700}, 80.0, "descriptor", {}},
  };
  // The same signals serve every case, so only the picture sizes decide between the resize verdict
  // and the descriptor score.
  const detail::PhotoSignals signals{{{"pdq", 95}, {"dinohash", 91}}, 95.0, cosine_for_sscd_score(80.0)};
  for (const auto& c : cases) {
    MatchCandidate a = photo("x.jpg"), b = photo("y.jpg");
    a.width = c.a.width;
    a.height = c.a.height;
    b.width = c.b.width;
    b.height = c.b.height;
    expect_verdict(detail::score_photo_signals(a, b, signals),
                   Expected{c.percent,
                            "Possibly similar",
                            c.stage,
                            c.reasons,
                            {{"consensus", 99.0}, {"dinohash", 91.0}, {"pdq", 95.0}, {"sscd", 95.9}},
                            {sscd_line("95.9", "80.0")}},
                   c.what);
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
  // Times, hashes and descriptor all differ between a and b, so every signal enters both
  // orderings.
  a.taken_at = 10'000;
  b.taken_at = 70'000;
  auto ab = score_similarity(a, b), ba = score_similarity(b, a);
  ASSERT_TRUE(ab && ba);
  // EXPECT_EQ demands bit-identical percentages, not merely close ones.
  EXPECT_EQ(ab->percent, ba->percent);
  EXPECT_EQ(ab->evidence, ba->evidence);
  EXPECT_EQ(ab->reasons, ba->reasons);
}

TEST(SimilaritySignals, BitSimilarityCountsEveryBit) {
  EXPECT_DOUBLE_EQ(bit_similarity(hash_bytes(8), hash_bytes(8)), 100.0);
  // 64 of 256 bits differ, which is 75%.
  EXPECT_DOUBLE_EQ(bit_similarity(hash_bytes(32), hash_bytes(32, 64)), 75.0);
  // A zernike value is compared over all 160 bits, padding included.
  EXPECT_DOUBLE_EQ(bit_similarity(hash_bytes(20), hash_bytes(20, 16)), 90.0);
  // Hashes of different byte lengths are reported as not comparable rather than scored.
  EXPECT_FALSE(comparable_bit_similarity(hash_bytes(8), hash_bytes(9)));
  // Two empty hashes are not comparable either.
  EXPECT_FALSE(comparable_bit_similarity(Bytes{}, Bytes{}));
  // Counts the flipped bits themselves: 77 flipped gives 77.
  EXPECT_EQ(differing_bits(hash_bytes(33), hash_bytes(33, 77)), 77u);
}

TEST(SimilaritySignals, ConsensusVotesAndLabels) {
  struct {
    const char* algorithm;
    double similarity, vote;
  } votes[] = {{"zernike", 70, 50},  {"wavelet", 52, 50}, {"p_hash", 50, 50}, {"pdq", 100, 100},
               {"zernike", 100, 100}, {"wavelet", 80, 50 + 50 * 28.0 / 48.0}, {"zernike", 40, 0}};
  // From the table: zernike at 70 votes 50 and at 40 votes 0, and pdq or zernike at 100 vote 100.
  // wavelet at 52 votes 50, and at 80 it votes 50 + 50 · 28/48.
  for (const auto& v : votes) EXPECT_DOUBLE_EQ(consensus_vote(v.algorithm, v.similarity), v.vote) << v.algorithm;

  EXPECT_DOUBLE_EQ(perceptual_consensus({{"p_hash", 100}}), 100.0);
  // A single p_hash at 80 gains 3 points, while at 100 it stays 100 and at 70 it gains nothing.
  EXPECT_DOUBLE_EQ(perceptual_consensus({{"p_hash", 80}}), 83.0);
  EXPECT_DOUBLE_EQ(perceptual_consensus({{"p_hash", 70}}), 70.0);
  // Five hashes all at 80 give 89.0, six points above a single hash at 80.
  EXPECT_DOUBLE_EQ(round_one_decimal(
                       perceptual_consensus({{"pdq", 80}, {"p_hash", 80}, {"d_hash", 80}, {"wavelet", 80}, {"zernike", 80}})),
                   89.0);

  struct {
    double percent;
    const char* label;
  } labels[] = {{99.9, "Near identical"}, {99.0, "Near identical"},   {98.9, "Very similar"}, {95.0, "Very similar"},
                {94.9, "Similar"},        {90.0, "Similar"},          {89.9, "Possibly similar"}, {0.0, "Possibly similar"}};
  // Bands start at 99 (Near identical), 95 (Very similar) and 90 (Similar); everything below, down
  // to 0, is Possibly similar.
  for (const auto& l : labels) EXPECT_EQ(similarity_label(l.percent), l.label) << l.percent;
  // 98.95 rounds up to 99.0 and −0.25 to −0.3, so halves go away from zero.
  EXPECT_DOUBLE_EQ(round_one_decimal(98.95), 99.0);
  EXPECT_DOUBLE_EQ(round_one_decimal(-0.25), -0.3);
}

TEST(SimilaritySignals, VideoFloorsFollowTheClipLength) {
  // Unknown and 10 s clips use 0.5, and 60 s gives about 0.608, printed as 61 in the video
  // verdicts. From 120 s on, the floor stays at 0.65.
  EXPECT_FLOAT_EQ(video_descriptor_floor(video_length_factor(std::nullopt)), 0.5f);
  EXPECT_FLOAT_EQ(video_descriptor_floor(video_length_factor(10.0)), 0.5f);
  EXPECT_NEAR(video_descriptor_floor(video_length_factor(60.0)), 0.608, 0.0005);
  EXPECT_FLOAT_EQ(video_descriptor_floor(video_length_factor(120.0)), 0.65f);
  EXPECT_FLOAT_EQ(video_descriptor_floor(video_length_factor(3600.0)), 0.65f);
  // The DINO hash term is 1 at 97% agreement and 0 at 70%.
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
  // Stems drop only the last extension and compare without regard to case, also for non-ASCII
  // letters; archive.tar and archive differ.
  for (const auto& c : cases) EXPECT_EQ(same_file_stem(c.a, c.b), c.same) << c.a << " / " << c.b;
  EXPECT_EQ(file_name_stem("archive.tar.gz"), "archive.tar");
  // A name without a dot is its own stem.
  EXPECT_EQ(file_name_stem("noext"), "noext");
}

TEST(SimilarityScore, MetadataReasonsAndFingerprintFields) {
  auto a = photo("DSC_1.jpg"), b = photo("dsc_1.raw");
  a.width = b.width = 100;  // heights both absent count as equal
  // Equal capture times and equal widths, with both heights unset.
  a.taken_at = b.taken_at = 5;
  std::vector<std::string> reasons;
  // Reasons are appended in the order resolution, capture time, file name.
  add_metadata_reasons(a, b, reasons);
  EXPECT_EQ(reasons, (std::vector<std::string>{"same resolution", "same capture time", "same file name"}));

  b.height = 50;
  // Times 5 and 6 no longer count as the same capture time, and this function adds no other time
  // reason.
  b.taken_at = 6;
  reasons.clear();
  add_metadata_reasons(a, b, reasons);
  EXPECT_EQ(reasons, (std::vector<std::string>{"same file name"}));

  // fingerprint_field returns a pointer only for some names. zernike, set here, is found, while
  // dinohash and sscd, also set, and absent or unknown names all give null.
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
