// Gathering one content's stored fingerprint rows into the set that
// similarity scoring compares.
//
// Both catalogue contents (`content_fingerprint`) and vault items
// (`vault_fingerprint`) store rows of (algorithm, version, value); only
// version 1 of the algorithms of the content's kind of media is comparable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvane/catalog/similarity/similarity_score.h"

namespace morvane::catalog {

// One stored row that has a value (rows of failed attempts never get here).
struct StoredFingerprint {
  std::string algo;
  std::int64_t version = 0;
  std::vector<std::uint8_t> value;
};

struct CollectedFingerprints {
  FingerprintSet set;                  // `pdq_variants` always empty
  std::optional<Blake3Digest> blake3;  // first 32 bytes of a digest of at least 32
};

// A video takes only "vsscd" (into `sscd`) and "vdino" (into `dinohash`); a
// photo "pdq", "p_hash", "d_hash", "wavelet", "zernike", "sscd" and
// "dinohash". Later rows replace earlier ones; an embedding that is not
// exactly 512 little-endian floats (a trailing 1-3 bytes ignored) is dropped.
CollectedFingerprints collect_fingerprints(bool is_video, std::span<const std::uint8_t> digest,
                                           std::span<const StoredFingerprint> rows);

}  // namespace morvane::catalog
