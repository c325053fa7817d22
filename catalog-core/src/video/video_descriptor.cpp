// Folding per-frame descriptors into one whole-video descriptor. A single
// pass over the embeddings and the 256 hash bits.
#include "morvane/catalog/video/video_descriptor.h"

#include <algorithm>
#include <cmath>

namespace morvane::catalog {
namespace {

// A floor on the norm, so a zero vector is divided by 1e-12 instead of zero and adds only zeros.
constexpr float kMinNorm = 1e-12f;

float norm_of(std::span<const float> v) {
  float squares = 0.0f;
  for (float x : v) squares += x * x;
  return std::max(std::sqrt(squares), kMinNorm);
}

}  // namespace

// Each embedding is scaled to unit length before summing, so every frame weighs the same. The
// length is taken from the first frame that has an embedding. Longer later vectors are cut, and
// shorter ones add only to a prefix.
VideoDescriptor aggregate_frame_descriptors(std::span<const FrameDescriptor> frames, double duration) {
  VideoDescriptor out;
  out.duration = duration;
  out.frame_count = static_cast<std::uint32_t>(frames.size());

  std::optional<std::vector<float>> sum;
  std::array<std::uint32_t, 256> ones{};
  std::uint32_t hashes = 0;
  for (const FrameDescriptor& f : frames) {
    if (f.sscd) {
      if (!sum) sum.emplace(f.sscd->size(), 0.0f);
      const float n = norm_of(*f.sscd);
      const std::size_t len = std::min(sum->size(), f.sscd->size());
      for (std::size_t i = 0; i < len; ++i) (*sum)[i] += (*f.sscd)[i] / n;
    }
    if (f.dino) {
      ++hashes;
      // Bit j is read most significant first from byte j/8. A bit is set only when more than half
      // the hashes have it, so 2 ones out of 4 hashes stay 0.
      for (int j = 0; j < 256; ++j) ones[j] += ((*f.dino)[j / 8] >> (7 - j % 8)) & 1u;
    }
  }
  if (sum) {
    const float n = norm_of(*sum);
    for (float& x : *sum) x /= n;
    out.sscd = std::move(sum);
  }
  if (hashes > 0) {
    std::array<std::uint8_t, 32> bits{};
    for (int j = 0; j < 256; ++j)
      if (2 * ones[j] > hashes) bits[j / 8] |= static_cast<std::uint8_t>(0x80u >> (j % 8));
    out.dino = bits;
  }
  return out;
}

}  // namespace morvane::catalog
