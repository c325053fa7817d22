// Entry of similarity scoring: the kind test, identical bytes, then the photo
// or video rules; and the metadata agreements that every verdict lists last.
#include "morvane/catalog/similarity/similarity_score.h"

#include <algorithm>

#include "similarity/similarity_rules.h"

namespace morvane::catalog {

// Any text other than "video" counts as a photo.
MatchCandidate::Kind match_candidate_kind(std::string_view kind_text) {
  return kind_text == "video" ? MatchCandidate::Kind::Video : MatchCandidate::Kind::Photo;
}

// Only the first 32 bytes are used; shorter input gives nullopt.
std::optional<Blake3Digest> blake3_from_stored(std::span<const std::uint8_t> stored) {
  if (stored.size() < 32) return std::nullopt;
  Blake3Digest d;
  std::copy_n(stored.begin(), 32, d.begin());
  return d;
}

// Shorter or missing hashes give nullopt, so PDQ variants need a full 32-byte prefix.
std::optional<PdqHash> pdq_prefix_of(const std::optional<std::vector<std::uint8_t>>& pdq) {
  if (!pdq || pdq->size() < 32) return std::nullopt;
  PdqHash h;
  std::copy_n(pdq->begin(), 32, h.begin());
  return h;
}

// Different kinds never get a verdict. Byte-identical content scores 100 before any fingerprint
// rule runs. Otherwise videos go to the video rules, and photos reduce their fingerprints to
// signals before scoring.
std::optional<SimilarityVerdict> score_similarity(const MatchCandidate& a, const MatchCandidate& b) {
  if (a.kind != b.kind) return std::nullopt;
  if (a.blake3 && b.blake3 && *a.blake3 == *b.blake3) {
    SimilarityVerdict v;
    v.reasons.emplace_back("identical bytes");
    add_metadata_reasons(a, b, v.reasons);
    v.percent = 100.0;
    v.label = "Exact copy";
    v.stage = "exact";
    v.score_explanation.emplace_back("BLAKE3 content hashes match: byte-identical (100%)");
    return v;
  }
  if (a.kind == MatchCandidate::Kind::Video) return detail::score_video_pair(a, b);
  return detail::score_photo_signals(a, b, detail::collect_photo_signals(a, b));
}

void add_metadata_reasons(const MatchCandidate& a, const MatchCandidate& b, std::vector<std::string>& reasons) {
  // Requires a's width; the heights must be equal but may both be absent.
  if (a.width && a.width == b.width && a.height == b.height) reasons.emplace_back("same resolution");
  if (a.taken_at && b.taken_at && a.taken_source != "file_mtime" && b.taken_source != "file_mtime" &&
      *a.taken_at == *b.taken_at) {
    reasons.emplace_back("same capture time");
  }
  // Listed last, after any capture-time match.
  if (same_file_stem(a.name, b.name)) reasons.emplace_back("same file name");
}

// Maps only the five photo hash names. Any other name, or an absent field, gives null.
const std::vector<std::uint8_t>* fingerprint_field(const FingerprintSet& set, std::string_view name) {
  const std::optional<std::vector<std::uint8_t>>* field = nullptr;
  if (name == "pdq") field = &set.pdq;
  else if (name == "p_hash") field = &set.p_hash;
  else if (name == "d_hash") field = &set.d_hash;
  else if (name == "wavelet") field = &set.wavelet;
  else if (name == "zernike") field = &set.zernike;
  if (!field || !field->has_value()) return nullptr;
  return &field->value();
}

}  // namespace morvane::catalog
