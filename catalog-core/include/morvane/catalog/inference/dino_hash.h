// The DINOv2 hash: a 256-bit perceptual hash from a neural model. The whole
// picture (not cropped, aspect ratio not kept) becomes a 224 x 224 grey
// picture, fed as three normalised planes; output "hash_bits" holds 256
// values, each bit set when its value is at least 0.5.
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

inline constexpr std::size_t kDinoSide = 224;
inline constexpr std::size_t kDinoTensorFloats = 3 * kDinoSide * kDinoSide;  // 150,528

using DinoHash = std::array<std::uint8_t, 32>;

// The [1, 3, 224, 224] tensor from a 224 x 224 grey picture: three planes of
// (g / 255 - mean_c) / std_c.
std::vector<float> dino_input_tensor(std::span<const std::uint8_t> grey224);

// Bit k set when values[k] >= 0.5 (NaN clears it), in byte k / 8 under mask
// 0x80 >> (k % 8).
DinoHash pack_hash_bits(std::span<const float> values);

// One model run: input "image", output "hash_bits" found by name.
CatalogResult<DinoHash> run_dino_hash(std::span<const std::int64_t> shape, std::span<float> data,
                                      Ort::Session& session);

// The whole picture as 224 x 224 grey: Rec. 709 luma, then a Lanczos3
// resize (no crop, aspect ratio not kept); a picture already 224 x 224 is
// used as it is, one with a zero side becomes black.
DecodedImage dino_grey_picture(const DecodedImage& image);

// The hash of one decoded picture. The grey picture and the tensor are made
// before the model lock is taken; waiting for the lock is timed as
// fingerprint.dino_lock_wait, the run as fingerprint.dino_infer.
CatalogResult<DinoHash> compute_dino_hashes(SharedModelSession& model, const DecodedImage& image);

// Runs a filled tensor under the model's lock, with the CPU fall-back and one
// repeated run when an accelerated run fails.
CatalogResult<DinoHash> hash_dino_tensor(SharedModelSession& model, std::span<float> tensor);

}  // namespace morvane::catalog
