// The photo and video rules of similarity scoring. The photo rules are split
// where the fingerprints have been reduced to signals, so they can be tested
// with any evidence values, not only those whole hashes can produce.
#pragma once

#include <optional>

#include "morvane/catalog/similarity/similarity_score.h"

namespace morvane::catalog::detail {

struct PhotoSignals {
  // Bit similarity per algorithm ("pdq" is the best of the direct and the
  // variant comparisons).
  SimilarityEvidence evidence;
  // The direct PDQ comparison, present when both hashes hold 32 bytes.
  std::optional<double> pdq_direct;
  // Cosine of the two descriptors, present when both have one length > 0.
  std::optional<float> sscd_cosine;
};

PhotoSignals collect_photo_signals(const MatchCandidate& a, const MatchCandidate& b);

// Steps after the signals: base score, rotated and resized rules, the
// capture-time rules, evidence, reasons and explanation.
std::optional<SimilarityVerdict> score_photo_signals(const MatchCandidate& a, const MatchCandidate& b,
                                                     const PhotoSignals& signals);

std::optional<SimilarityVerdict> score_video_pair(const MatchCandidate& a, const MatchCandidate& b);

}  // namespace morvane::catalog::detail
