// How alike two catalogued contents of one media kind are, and why.
//
// `score_similarity` compares BLAKE3 digests, perceptual hashes, SSCD
// descriptors and DINO hashes (for videos the whole-video `vsscd` and
// `vdino`), turns them into one percentage, applies the evidence rules of
// picture sizes and capture times, and explains itself. It is a pure function
// of its two arguments: no catalogue access, no shared state, no error.
// Percentages are rounded to one decimal and stay below 100 unless the bytes
// are identical.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/catalog/similarity/similarity_signals.h"

namespace morvane::catalog {

using Blake3Digest = std::array<std::uint8_t, 32>;
using PdqHash = std::array<std::uint8_t, 32>;

// The comparable fingerprints of one content; every field may be absent.
// For a video `sscd` holds the whole-video `vsscd` and `dinohash` the `vdino`.
struct FingerprintSet {
  // PDQ hashes of turned and mirrored forms, compared with the other side's
  // `pdq`. Nothing in the agent fills them.
  std::vector<PdqHash> pdq_variants;
  std::optional<std::vector<std::uint8_t>> pdq;  // 32 hash bytes + quality byte
  std::optional<std::vector<std::uint8_t>> p_hash;
  std::optional<std::vector<std::uint8_t>> d_hash;
  std::optional<std::vector<std::uint8_t>> wavelet;
  std::optional<std::vector<std::uint8_t>> zernike;  // 153 bits in 20 bytes
  std::optional<std::vector<float>> sscd;
  std::optional<std::vector<std::uint8_t>> dinohash;
};

// The facts of one content that scoring and vault matching read.
struct MatchCandidate {
  enum class Kind { Photo, Video };
  Kind kind = Kind::Photo;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<double> duration_secs;
  std::optional<std::int64_t> taken_at;     // epoch milliseconds
  std::optional<std::string> taken_source;  // "file_mtime": not a real capture time
  std::string name;
  FingerprintSet fingerprints;
  std::optional<Blake3Digest> blake3;

  // Read by vault matching only.
  std::vector<std::uint8_t> digest;  // stored content digest
  std::int64_t size_bytes = 0;
  std::optional<PdqHash> pdq_prefix;
  std::int64_t id = 0;
};

// Video exactly when the row's kind text is "video".
MatchCandidate::Kind match_candidate_kind(std::string_view kind_text);

// The first 32 bytes of a stored digest of at least 32 bytes.
std::optional<Blake3Digest> blake3_from_stored(std::span<const std::uint8_t> stored);

// The hash part of a PDQ value of at least 32 bytes.
std::optional<PdqHash> pdq_prefix_of(const std::optional<std::vector<std::uint8_t>>& pdq);

struct SimilarityVerdict {
  double percent = 0;
  std::string label;  // "Exact copy", "Near identical", ...
  std::string stage;  // "exact", "video", "perceptual" or "descriptor"
  std::vector<std::string> reasons;
  SimilarityEvidence evidence;
  std::vector<std::string> score_explanation;
};

// No verdict when the two contents are not comparable. Symmetric except that
// a's `pdq_variants` are compared with b's `pdq`, never the reverse.
std::optional<SimilarityVerdict> score_similarity(const MatchCandidate& a, const MatchCandidate& b);

// Appends "same resolution", "same capture time" and "same file name", in
// that order, for the agreements that hold.
void add_metadata_reasons(const MatchCandidate& a, const MatchCandidate& b, std::vector<std::string>& reasons);

// One perceptual hash by its algorithm name: "pdq", "p_hash", "d_hash",
// "wavelet" or "zernike". Absent values and any other name give nothing.
const std::vector<std::uint8_t>* fingerprint_field(const FingerprintSet& set, std::string_view name);

}  // namespace morvane::catalog
