// Photo rules of similarity scoring.
//
// The base score comes from the SSCD descriptor when both sides have one,
// else from the consensus of the perceptual hashes. Two picture-level rules
// can lift it: a match through a turned or mirrored PDQ form, and the same
// picture stored at another size. Capture times then act as a safeguard:
// shots less than three seconds apart are probably a burst, not copies, and
// are capped at 75.0; pictures within five minutes whose visual evidence is
// inconclusive but not against them are lifted to 75.1 for review.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "similarity/similarity_rules.h"

namespace morvane::catalog::detail {
namespace {

constexpr double kBurstCap = 75.0;
constexpr double kReviewFloor = 75.1;

// Evidence values are percentages keyed by algorithm name.
std::optional<double> find(const SimilarityEvidence& evidence, const char* key) {
  auto it = evidence.find(key);
  if (it == evidence.end()) return std::nullopt;
  return it->second;
}

// Both dimensions must be present and positive before the aspect and area checks divide or compare
// them.
bool has_positive_size(const MatchCandidate& c) { return c.width && c.height && *c.width > 0 && *c.height > 0; }

// Seconds between two capture times, without overflowing the difference.
double capture_gap_secs(std::int64_t a, std::int64_t b) {
  // The difference is taken in 128 bits so int64 extremes cannot overflow. Dividing by 1000 turns
  // the millisecond gap into seconds.
  __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
  if (d < 0) d = -d;
  return static_cast<double>(d) / 1000.0;
}

// A capture time taken from the file modification time does not count as real.
bool real_capture_time(const MatchCandidate& c) { return c.taken_at && c.taken_source != "file_mtime"; }

}  // namespace

PhotoSignals collect_photo_signals(const MatchCandidate& a, const MatchCandidate& b) {
  PhotoSignals s;
  const FingerprintSet& fa = a.fingerprints;
  const FingerprintSet& fb = b.fingerprints;

  // The direct comparison uses the first 32 bytes of each hash. Each of a's variants is compared
  // against b's prefix, and the best of all is stored as "pdq".
  if (fa.pdq && fb.pdq) {
    std::optional<double> best;
    if (fa.pdq->size() >= 32 && fb.pdq->size() >= 32) {
      s.pdq_direct = bit_similarity(std::span(*fa.pdq).first(32), std::span(*fb.pdq).first(32));
      best = s.pdq_direct;
    }
    if (fb.pdq->size() >= 32) {
      for (const PdqHash& variant : fa.pdq_variants) {
        double v = bit_similarity(variant, std::span(*fb.pdq).first(32));
        if (!best || v > *best) best = v;
      }
    }
    if (best) s.evidence["pdq"] = *best;
  }
  for (const char* name : {"p_hash", "d_hash", "wavelet", "zernike"}) {
    const auto* x = fingerprint_field(fa, name);
    const auto* y = fingerprint_field(fb, name);
    if (!x || !y) continue;
    if (auto sim = comparable_bit_similarity(*x, *y)) s.evidence[name] = *sim;
  }
  if (fa.dinohash && fb.dinohash) {
    if (auto sim = comparable_bit_similarity(*fa.dinohash, *fb.dinohash)) s.evidence["dinohash"] = *sim;
  }
  // The cosine is taken only when both descriptors are non-empty and the same length.
  if (fa.sscd && fb.sscd && !fa.sscd->empty() && fa.sscd->size() == fb.sscd->size()) {
    s.sscd_cosine = descriptor_dot(*fa.sscd, *fb.sscd);
  }
  return s;
}

std::optional<SimilarityVerdict> score_photo_signals(const MatchCandidate& a, const MatchCandidate& b,
                                                     const PhotoSignals& signals) {
  const SimilarityEvidence& evidence = signals.evidence;
  const bool has_evidence = !evidence.empty();
  const double consensus = has_evidence ? perceptual_consensus(evidence) : 0.0;
  const std::optional<double> pdq = find(evidence, "pdq");

  // A turned or mirrored form matched where the picture as stored did not.
  const bool rotated = signals.pdq_direct && *signals.pdq_direct < 80.0 && pdq && *pdq >= 90.0;

  const bool resized = has_evidence && consensus >= 98.0 && pdq && *pdq >= 92.0 && has_positive_size(a) &&
                       has_positive_size(b) && aspect_ratios_agree(*a.width, *a.height, *b.width, *b.height) &&
                       areas_differ_as_resize(*a.width, *a.height, *b.width, *b.height);
  // Example: pdq 99 gives a cap of min(93, 97) = 93, and pdq 95 gives 89.
  const double resize_cap = resized ? std::min(*pdq - 6.0, 97.0) : 0.0;

  SimilarityVerdict v;
  double score;
  std::optional<double> sscd_score;
  if (signals.sscd_cosine) {
    sscd_score = sscd_photo_score(*signals.sscd_cosine);
    score = *sscd_score;
    v.stage = "descriptor";
    // Example: SSCD score 70 and rotated pdq 96 give 94, and the stage becomes perceptual.
    if (has_evidence && rotated && *pdq - 2.0 > *sscd_score) {
      v.reasons.emplace_back("rotated or mirrored");
      score = *pdq - 2.0;
      v.stage = "perceptual";
    }
  } else if (!has_evidence) {
    // Neither a descriptor nor any comparable hash: no verdict.
    return std::nullopt;
  } else {
    score = consensus;
    v.stage = "perceptual";
  }

  if (resized && score < resize_cap) {
    v.reasons.emplace_back("resized copy");
    score = resize_cap;
    v.stage = "perceptual";
  }
  // Adds the rotation reason when the score rests on the perceptual stage and the reason is not
  // already listed.
  if (rotated && v.stage == "perceptual" &&
      std::none_of(v.reasons.begin(), v.reasons.end(), [](const std::string& r) { return r.starts_with("rotated"); })) {
    v.reasons.emplace_back("rotated or mirrored");
  }

  if (sscd_score) {
    v.score_explanation.push_back(
        fmt::format("SSCD cosine {:.1f}% mapped with ((cosine \u2212 70%) / 30%)^1.5 to {:.1f}%",
                    static_cast<double>(*signals.sscd_cosine) * 100.0, *sscd_score));
  } else if (has_evidence) {
    v.score_explanation.push_back(fmt::format("Perceptual consensus supplied the base score: {:.1f}%", consensus));
  }

  // The clamp keeps NaN, so the capture-time comparisons below are all false for it.
  double p = clamp_keep_nan(score, 0.0, 99.9);
  if (real_capture_time(a) && real_capture_time(b)) {
    double d = capture_gap_secs(*a.taken_at, *b.taken_at);
    bool descriptor_agrees = signals.sscd_cosine && *signals.sscd_cosine >= 0.7f;
    bool descriptor_disagrees = signals.sscd_cosine && *signals.sscd_cosine < 0.7f;
    // The lower bound leaves identical capture times out of this cap. Example: 2 s apart with a
    // score of 90 gives 75.0.
    if (p > kBurstCap && d > 0.000001 && d <= 3.0) {
      v.reasons.emplace_back("likely burst sequence");
      v.score_explanation.push_back(
          fmt::format("Capture times differ by {:.3f}s: likely-burst safeguard caps the score at 75.0%", d));
      p = kBurstCap;
    } else if (d > 3.0 && d <= 300.0 && p < kBurstCap && has_evidence && consensus >= 70.0 && descriptor_agrees) {
      v.reasons.emplace_back("capture times within five minutes");
      v.score_explanation.push_back(fmt::format(
          "Capture times differ by {:.3f}s and both visual stages are inconclusive: review-floor boost to 75.1%", d));
      p = kReviewFloor;
    } else if (d <= 300.0 && descriptor_disagrees) {
      v.score_explanation.push_back(fmt::format(
          "Capture times differ by {:.3f}s, but the descriptor is below its 70% floor, so metadata adds nothing", d));
    }
  }

  for (const auto& [key, value] : evidence) v.evidence[key] = round_one_decimal(value);
  if (has_evidence) v.evidence["consensus"] = round_one_decimal(consensus);
  if (signals.sscd_cosine) {
    // A negative cosine is shown as 0.
    v.evidence["sscd"] = round_one_decimal(static_cast<double>(100.0f * std::fmax(*signals.sscd_cosine, 0.0f)));
  }

  add_metadata_reasons(a, b, v.reasons);
  // Clamped again because the capture-time rules may have set p.
  v.percent = round_one_decimal(clamp_keep_nan(p, 0.0, 99.9));
  v.label = similarity_label(v.percent);
  return v;
}

}  // namespace morvane::catalog::detail
