/*
 * Turns one file's stored fingerprint rows into a FingerprintSet plus the BLAKE3 digest from its
 * first 32 bytes. Only rows of version 1 are taken. Each is routed by algorithm name through the
 * photo or video mapping, and unknown names are ignored. A later row of the same algorithm
 * overwrites an earlier one. Descriptor rows are decoded from little-endian bytes into 512 floats;
 * hash rows are copied as raw bytes.
 */
#include "morvane/catalog/similarity/collect_fingerprints.h"

#include <bit>
#include <cstring>
#include <string_view>

namespace morvane::catalog {
namespace {

constexpr std::size_t kEmbeddingFloats = 512;

std::optional<std::vector<float>> embedding_from(const std::vector<std::uint8_t>& value) {
  // Integer division accepts 2048 to 2051 bytes and ignores up to three trailing bytes. Any other
  // size yields nullopt and leaves the field as it was.
  if (value.size() / 4 != kEmbeddingFloats) return std::nullopt;
  std::vector<float> floats(kEmbeddingFloats);
  for (std::size_t i = 0; i < kEmbeddingFloats; ++i) {
    const std::uint8_t* p = value.data() + 4 * i;
    // Assembled little-endian whatever the host byte order.
    std::uint32_t bits = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                         (std::uint32_t{p[3]} << 24);
    floats[i] = std::bit_cast<float>(bits);
  }
  return floats;
}

void take_photo_row(FingerprintSet& set, const StoredFingerprint& row) {
  const std::string_view algo = row.algo;
  if (algo == "pdq") set.pdq = row.value;
  else if (algo == "p_hash") set.p_hash = row.value;
  else if (algo == "d_hash") set.d_hash = row.value;
  else if (algo == "wavelet") set.wavelet = row.value;
  else if (algo == "zernike") set.zernike = row.value;
  else if (algo == "dinohash") set.dinohash = row.value;
  else if (algo == "sscd") {
    if (auto floats = embedding_from(row.value)) set.sscd = std::move(*floats);
  }
}

void take_video_row(FingerprintSet& set, const StoredFingerprint& row) {
  const std::string_view algo = row.algo;
  // Video rows fill the same dinohash and sscd fields that photo rows use.
  if (algo == "vdino") set.dinohash = row.value;
  else if (algo == "vsscd") {
    if (auto floats = embedding_from(row.value)) set.sscd = std::move(*floats);
  }
}

}  // namespace

CollectedFingerprints collect_fingerprints(bool is_video, std::span<const std::uint8_t> digest,
                                           std::span<const StoredFingerprint> rows) {
  CollectedFingerprints out;
  out.blake3 = blake3_from_stored(digest);
  for (const StoredFingerprint& row : rows) {
    // Values of another algorithm version are not comparable with ours.
    if (row.version != 1) continue;
    if (is_video) take_video_row(out.set, row);
    else take_photo_row(out.set, row);
  }
  return out;
}

}  // namespace morvane::catalog
