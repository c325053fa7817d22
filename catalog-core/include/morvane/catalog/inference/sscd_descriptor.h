// SSCD copy-detection descriptors: 512 floats of unit length per prepared
// 288 x 288 RGB picture (see descriptor_input.h), computed in as few model
// runs as the session allows. All use of a model goes through its lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/media/image.h"
#include "morvane/catalog/inference/inference_session.h"

namespace morvane::catalog {

inline constexpr std::size_t kSscdSide = 288;
inline constexpr std::size_t kSscdInputBytes = kSscdSide * kSscdSide * 3;  // 248,832
inline constexpr std::size_t kSscdDims = 512;

using SscdVector = std::array<float, kSscdDims>;

// One embedding per picture, in order. Every picture must be exactly
// kSscdInputBytes long. An accelerated session runs fixed batches of 16
// (padded with the last picture); a CPU session runs the whole list at once.
CatalogResult<std::vector<SscdVector>> embed_sscd(SharedModelSession& model,
                                                  std::span<const std::span<const std::uint8_t>> pictures);
CatalogResult<std::vector<SscdVector>> embed_sscd(SharedModelSession& model,
                                                  std::span<const std::vector<std::uint8_t>> pictures);
CatalogResult<std::vector<SscdVector>> embed_sscd(SharedModelSession& model, std::span<const DecodedImage> pictures);

// One model run over a filled [B, 3, 288, 288] tensor; returns the first n
// rows, each scaled to unit length (a zero row stays zero).
CatalogResult<std::vector<SscdVector>> run_sscd(std::span<float> tensor, std::span<const std::int64_t> shape,
                                                std::size_t batch, std::size_t n, Ort::Session& session);

// Writes picture `picture` into slot `slot` of a [B, 3, 288, 288] tensor:
// channel planes R, G, B of (v / 255 - mean) / std.
void fill_sscd_slot(std::span<const std::uint8_t> picture, std::size_t slot, std::span<float> tensor);

}  // namespace morvane::catalog
