// The ImageNet channel statistics that both descriptor models expect their
// input normalised with, and every byte value so normalised.
#pragma once

#include <array>

namespace morvane::catalog {

inline constexpr float kChannelMean[3] = {0.485f, 0.456f, 0.406f};
inline constexpr float kChannelStd[3] = {0.229f, 0.224f, 0.225f};

// (v / 255 - mean) / std for every byte value v of channels R, G and B,
// computed exactly as the per-pixel formula would be.
using NormalisedByteTable = std::array<std::array<float, 256>, 3>;

inline const NormalisedByteTable& normalised_byte_table() {
  static const NormalisedByteTable table = [] {
    NormalisedByteTable t{};
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 256; ++v) t[c][v] = (static_cast<float>(v) / 255.0f + (-kChannelMean[c])) / kChannelStd[c];
    }
    return t;
  }();
  return table;
}

}  // namespace morvane::catalog
