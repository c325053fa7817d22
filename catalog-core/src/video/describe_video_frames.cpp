// Per-frame descriptors of a video. All frames go to the SSCD model in one
// call (the model batches internally); DINO hashes are computed frame by
// frame, serialised on the model inside compute_dino_hashes.
#include <vector>

#include "morvane/catalog/inference/descriptor_input.h"
#include "morvane/catalog/inference/dino_hash.h"
#include "morvane/catalog/inference/sscd_descriptor.h"
#include "morvane/catalog/video/video_descriptor.h"

namespace morvane::catalog {

CatalogResult<std::vector<FrameDescriptor>> describe_video_frames(std::span<const DecodedImage> frames,
                                                                  const DescriptorModels& models) {
  std::vector<SscdVector> embeddings;
  if (models.sscd) {
    std::vector<DecodedImage> prepared;
    prepared.reserve(frames.size());
    for (const DecodedImage& f : frames) prepared.push_back(prepare_descriptor_input(f));
    auto embedded = embed_sscd(*models.sscd, std::span<const DecodedImage>(prepared));
    if (!embedded) return std::unexpected(embedded.error());
    embeddings = std::move(*embedded);
  }
  std::vector<FrameDescriptor> out(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (models.dino) {
      auto hash = compute_dino_hashes(*models.dino, frames[i]);
      if (!hash) return std::unexpected(hash.error());
      out[i].dino = *hash;
    }
    if (models.sscd && i < embeddings.size())
      out[i].sscd = std::vector<float>(embeddings[i].begin(), embeddings[i].end());
  }
  return out;
}

}  // namespace morvane::catalog
