/*
 * Reads the loaded model's accelerator under the shared session's lock, and computes a frame's PDQ
 * hash bits.
 */
#include "morvane/desktop/library/descriptor_queries.h"

#include <mutex>

#include "morvane/catalog/fingerprint/pdq.h"

namespace morvane::desktop {

catalog::Accelerator current_model_provider(catalog::SharedModelSession& model) {
  std::lock_guard lock(model.lock);
  return model.model.accelerator;
}

std::optional<PdqBits> frame_pdq_hash(const catalog::DecodedImage& frame) {
  // Only non-empty Rgb8 frames are hashed; any other format gives nullopt, with no conversion.
  if (frame.empty() || frame.format() != catalog::PixelFormat::Rgb8) return std::nullopt;
  return catalog::pdq_hash_rgb8(frame.bytes(), frame.width(), frame.height()).bits;
}

}  // namespace morvane::desktop
