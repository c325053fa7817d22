// The thresholds of the photo rules, each tested on both sides of its edge:
// the review floor (score below 75, capture times 3..300 s apart, consensus
// at least 70, descriptor at least 0.7), the burst cap (3 s), the rotated
// flag (upright PDQ below 80, best form at least 90), the resized flag
// (consensus at least 98, PDQ at least 92, aspect ratios within 0.03) and the
// consensus bonus for hashes whose vote is at least 75. Moving any of these
// edges changes a verdict below.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morvane/catalog/similarity/similarity_score.h"
#include "morvane/catalog/similarity/similarity_signals.h"
#include "similarity/similarity_rules.h"

namespace morvane::catalog {
namespace {

// A descriptor cosine whose photo score is `score` to well within the one
// decimal a verdict shows: x^1.5 = score / 100.
float cosine_near_sscd_score(double score) {
  return static_cast<float>(0.7 + 0.3 * std::pow(score / 100.0, 2.0 / 3.0));
}

// The smallest single-precision cosine whose photo score is above `score`
// (the mapping rises with the cosine).
float first_cosine_scoring_above(double score) {
  float c = cosine_near_sscd_score(score);
  while (sscd_photo_score(c) > score) c = std::nextafter(c, 0.0f);
  while (sscd_photo_score(c) <= score) c = std::nextafter(c, 2.0f);
  return c;
}

struct Sides {
  std::optional<std::int64_t> width_a, height_a, width_b, height_b;
  std::optional<std::int64_t> taken_a, taken_b;  // epoch milliseconds
};

struct Want {
  double percent;
  std::string stage;
  std::vector<std::string> reasons;
  // The capture-time line the verdict must end with; empty: no such line.
  std::string capture_line;
};

struct BoundaryRow {
  std::string what;
  detail::PhotoSignals signals;
  Sides sides;
  Want want;
};

constexpr std::int64_t kT0 = 1'700'000'000'000;

Sides taken_apart(std::int64_t millis) { return {{}, {}, {}, {}, kT0, kT0 + millis}; }
Sides sized(std::int64_t wa, std::int64_t ha, std::int64_t wb, std::int64_t hb) { return {wa, ha, wb, hb, {}, {}}; }

std::string review_line(const char* secs) {
  return std::string("Capture times differ by ") + secs +
         "s and both visual stages are inconclusive: review-floor boost to 75.1%";
}
std::string burst_line(const char* secs) {
  return std::string("Capture times differ by ") + secs + "s: likely-burst safeguard caps the score at 75.0%";
}
std::string below_floor_line(const char* secs) {
  return std::string("Capture times differ by ") + secs +
         "s, but the descriptor is below its 70% floor, so metadata adds nothing";
}

detail::PhotoSignals signals(SimilarityEvidence evidence, std::optional<double> pdq_direct,
                             std::optional<float> sscd_cosine) {
  return {std::move(evidence), pdq_direct, sscd_cosine};
}

void check_row(const BoundaryRow& row) {
  SCOPED_TRACE(row.what);
  MatchCandidate a, b;
  a.name = "first.jpg";
  b.name = "second.jpg";
  a.width = row.sides.width_a;
  a.height = row.sides.height_a;
  b.width = row.sides.width_b;
  b.height = row.sides.height_b;
  a.taken_at = row.sides.taken_a;
  b.taken_at = row.sides.taken_b;
  const auto verdict = detail::score_photo_signals(a, b, row.signals);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_DOUBLE_EQ(verdict->percent, row.want.percent);
  EXPECT_EQ(verdict->stage, row.want.stage);
  EXPECT_EQ(verdict->reasons, row.want.reasons);
  std::string capture_line;
  for (const auto& line : verdict->score_explanation)
    if (line.starts_with("Capture times differ")) capture_line = line;
  EXPECT_EQ(capture_line, row.want.capture_line);
}

TEST(SimilarityBoundaries, CaptureTimeRulesOnBothSidesOfEachEdge) {
  // No single-precision cosine scores exactly 75 (x^1.5 = 0.75 needs an x
  // that no cosine reaches), so the edge of "below 75" is the pair of
  // neighbouring cosines around it.
  const float above_75 = first_cosine_scoring_above(75.0);
  const float below_75 = std::nextafter(above_75, 0.0f);
  ASSERT_LT(sscd_photo_score(below_75), 75.0);
  const float score_50 = cosine_near_sscd_score(50.0);
  const float score_80 = cosine_near_sscd_score(80.0);
  // Consensus 70 exactly: one vote of 70 and no vote reaching 75.
  const SimilarityEvidence consensus_70{{"p_hash", 70.0}};
  const SimilarityEvidence consensus_69{{"p_hash", 69.0}};
  const std::vector<BoundaryRow> rows = {
      // Review floor: the time window is 3 s (exclusive) to 300 s (inclusive).
      {"300 s apart is within the review window",
       signals(consensus_70, std::nullopt, score_50),
       taken_apart(300'000),
       {75.1, "descriptor", {"capture times within five minutes"}, review_line("300.000")}},
      {"300.001 s apart is outside it",
       signals(consensus_70, std::nullopt, score_50),
       taken_apart(300'001),
       {50.0, "descriptor", {}, ""}},
      {"3.001 s apart is within it",
       signals(consensus_70, std::nullopt, score_50),
       taken_apart(3'001),
       {75.1, "descriptor", {"capture times within five minutes"}, review_line("3.001")}},
      {"3 s apart is not (and a score of 50 is no burst)",
       signals(consensus_70, std::nullopt, score_50),
       taken_apart(3'000),
       {50.0, "descriptor", {}, ""}},
      // Review floor: the score must be below 75.
      {"the lowest score above 75 is not lifted",
       signals(consensus_70, std::nullopt, above_75),
       taken_apart(60'000),
       {75.0, "descriptor", {}, ""}},
      {"the highest score below 75 is lifted to 75.1",
       signals(consensus_70, std::nullopt, below_75),
       taken_apart(60'000),
       {75.1, "descriptor", {"capture times within five minutes"}, review_line("60.000")}},
      // Review floor: the consensus must be at least 70.
      {"consensus 69 is not enough for the review floor",
       signals(consensus_69, std::nullopt, score_50),
       taken_apart(60'000),
       {50.0, "descriptor", {}, ""}},
      // Review floor: the descriptor cosine must be at least 0.7.
      {"cosine 0.7 exactly agrees (score 0, lifted)",
       signals(consensus_70, std::nullopt, 0.7f),
       taken_apart(60'000),
       {75.1, "descriptor", {"capture times within five minutes"}, review_line("60.000")}},
      {"a cosine just below 0.7 is below the floor: a line, no lift",
       signals(consensus_70, std::nullopt, std::nextafter(0.7f, 0.0f)),
       taken_apart(60'000),
       {0.0, "descriptor", {}, below_floor_line("60.000")}},
      {"the below-floor line also stops after 300 s",
       signals(consensus_70, std::nullopt, 0.5f),
       taken_apart(300'001),
       {0.0, "descriptor", {}, ""}},
      {"the below-floor line holds at 300 s",
       signals(consensus_70, std::nullopt, 0.5f),
       taken_apart(300'000),
       {0.0, "descriptor", {}, below_floor_line("300.000")}},
      // Burst cap: more than 1 microsecond and at most 3 s apart, score above 75.
      {"3 s apart caps a score of 80 at 75",
       signals(consensus_70, std::nullopt, score_80),
       taken_apart(3'000),
       {75.0, "descriptor", {"likely burst sequence"}, burst_line("3.000")}},
      {"3.001 s apart does not",
       signals(consensus_70, std::nullopt, score_80),
       taken_apart(3'001),
       {80.0, "descriptor", {}, ""}},
      {"1 ms apart is a burst",
       signals(consensus_70, std::nullopt, score_80),
       taken_apart(1),
       {75.0, "descriptor", {"likely burst sequence"}, burst_line("0.001")}},
  };
  for (const auto& row : rows) check_row(row);
}

TEST(SimilarityBoundaries, RotatedResizedAndConsensusEdges) {
  const float score_50 = cosine_near_sscd_score(50.0);
  // Consensus of two votes of at least 75: (a + b) / 2 + 6.
  const SimilarityEvidence resize_edge{{"pdq", 92.0}, {"p_hash", 92.0}};  // consensus 98 exactly
  const std::vector<BoundaryRow> rows = {
      // Rotated: the upright comparison below 80 and the best form at least 90.
      {"upright 80 is no turn",
       signals({{"pdq", 95.0}}, 80.0, std::nullopt),
       {},
       {98.0, "perceptual", {}, ""}},
      {"upright 79.9 with a form at 95 is a turn",
       signals({{"pdq", 95.0}}, 79.9, std::nullopt),
       {},
       {98.0, "perceptual", {"rotated or mirrored"}, ""}},
      {"a best form of exactly 90 is a turn",
       signals({{"pdq", 90.0}}, 70.0, std::nullopt),
       {},
       {93.0, "perceptual", {"rotated or mirrored"}, ""}},
      {"a best form of 89.9 is not",
       signals({{"pdq", 89.9}}, 70.0, std::nullopt),
       {},
       {92.9, "perceptual", {}, ""}},
      // Resized: consensus at least 98 and pdq at least 92; the cap is pdq - 6.
      {"consensus 98 and pdq 92 exactly make a resized copy",
       signals(resize_edge, 92.0, score_50),
       sized(4000, 3000, 2000, 1500),
       {86.0, "perceptual", {"resized copy"}, ""}},
      {"consensus 97.5 does not",
       signals({{"pdq", 92.0}, {"p_hash", 91.0}}, 92.0, score_50),
       sized(4000, 3000, 2000, 1500),
       {50.0, "descriptor", {}, ""}},
      {"pdq 91.5 does not, with consensus 98",
       signals({{"pdq", 91.5}, {"p_hash", 92.5}}, 91.5, score_50),
       sized(4000, 3000, 2000, 1500),
       {50.0, "descriptor", {}, ""}},
      // Resized: aspect ratios within 0.03 (ln 1545/1500 = 0.0296, ln 1561/1500 = 0.0398).
      {"aspect ratios 0.0296 apart agree",
       signals(resize_edge, 92.0, score_50),
       sized(4000, 3000, 2000, 1545),
       {86.0, "perceptual", {"resized copy"}, ""}},
      {"aspect ratios 0.0398 apart do not",
       signals(resize_edge, 92.0, score_50),
       sized(4000, 3000, 2000, 1561),
       {50.0, "descriptor", {}, ""}},
      {"turned by 90 degrees, 0.0296 apart agree",
       signals(resize_edge, 92.0, score_50),
       sized(3000, 4000, 2000, 1545),
       {86.0, "perceptual", {"resized copy"}, ""}},
      {"turned by 90 degrees, 0.0398 apart do not",
       signals(resize_edge, 92.0, score_50),
       sized(3000, 4000, 2000, 1561),
       {50.0, "descriptor", {}, ""}},
      // Consensus: a vote of exactly 75 earns the bonus of 3, 74.9 does not.
      {"a vote of 75 counts as high", signals({{"p_hash", 75.0}}, std::nullopt, std::nullopt), {},
       {78.0, "perceptual", {}, ""}},
      {"a vote of 74.9 does not", signals({{"p_hash", 74.9}}, std::nullopt, std::nullopt), {},
       {74.9, "perceptual", {}, ""}},
      {"zernike 85 votes exactly 75", signals({{"zernike", 85.0}}, std::nullopt, std::nullopt), {},
       {78.0, "perceptual", {}, ""}},
      {"wavelet 76 votes exactly 75", signals({{"wavelet", 76.0}}, std::nullopt, std::nullopt), {},
       {78.0, "perceptual", {}, ""}},
  };
  for (const auto& row : rows) check_row(row);
}

}  // namespace
}  // namespace morvane::catalog
