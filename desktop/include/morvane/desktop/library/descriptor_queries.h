// Small questions about the loaded descriptor models and decoded frames:
// which execution provider a model's session runs on, and the PDQ hash of
// the first usable frame of a sequence.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>

#include "morvane/catalog/inference/inference_provider.h"
#include "morvane/catalog/inference/inference_session.h"
#include "morvane/catalog/media/image.h"

namespace morvane::desktop {

using PdqBits = std::array<std::uint8_t, 32>;

// The provider the model's session was created with. Takes the model's own
// lock for the read, so it waits while another thread runs an inference.
catalog::Accelerator current_model_provider(catalog::SharedModelSession& model);
inline catalog::Accelerator current_sscd_provider(catalog::SharedModelSession& sscd) {
  return current_model_provider(sscd);
}
inline catalog::Accelerator current_dino_provider(catalog::SharedModelSession& dino) {
  return current_model_provider(dino);
}

// The PDQ hash of one frame; nothing for an empty frame or one that is not
// packed 8-bit RGB.
std::optional<PdqBits> frame_pdq_hash(const catalog::DecodedImage& frame);

// Hashes frames from `next` until one gives a hash. `next` is left just
// behind that frame, so the frames after it stay unread for the caller;
// nothing when the sequence ends first.
template <std::input_iterator It, std::sentinel_for<It> End>
std::optional<PdqBits> first_pdq_hash(It& next, End end) {
  while (next != end) {
    std::optional<PdqBits> hash = frame_pdq_hash(*next);
    ++next;
    if (hash) return hash;
  }
  return std::nullopt;
}

}  // namespace morvane::desktop
