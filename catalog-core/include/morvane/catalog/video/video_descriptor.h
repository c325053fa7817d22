// What the descriptor models say about a video: one FrameDescriptor per
// decoded frame, folded into one VideoDescriptor (the stored vsscd and vdino).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/inference/descriptor_models.h"
#include "morvane/catalog/media/image.h"

namespace morvane::catalog {

struct FrameDescriptor {
  std::optional<std::vector<float>> sscd;            // 512 values; absent without the SSCD model
  std::optional<std::array<std::uint8_t, 32>> dino;  // absent when DINO is off
};

struct VideoDescriptor {
  // The mean direction of the frames' unit-length embeddings, itself of unit
  // length; absent when no frame has an embedding.
  std::optional<std::vector<float>> sscd;
  double duration = 0.0;
  // Every descriptor given, with or without an embedding or hash.
  std::uint32_t frame_count = 0;
  // Bit j set when more than half of the frames' hashes have it (a tie is clear).
  std::optional<std::array<std::uint8_t, 32>> dino;
};

// One descriptor per frame, in order: the SSCD embedding when the SSCD model
// is loaded (all frames embedded in one call), the DINO hash when the DINO
// model is (DINO enabled). A model failure fails the whole call.
CatalogResult<std::vector<FrameDescriptor>> describe_video_frames(std::span<const DecodedImage> frames,
                                                                  const DescriptorModels& models);

// Single-precision fold: each embedding is divided by its norm (at least
// 1e-12), summed over the first embedding's length (longer ones cut, shorter
// ones leave the rest), and the sum divided by its own norm.
VideoDescriptor aggregate_frame_descriptors(std::span<const FrameDescriptor> frames, double duration);

}  // namespace morvane::catalog
