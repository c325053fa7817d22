// DINOv2 hash model runs and bit packing.
//
// Invariants: the tensor is ready before the model lock is taken; the lock
// covers the run, any CPU fall-back and the repeated run, and is always
// released; a failure concerns only the one picture of the call.
#include "morvane/catalog/inference/dino_hash.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "morvane/catalog/media/pixel_convert.h"
#include "morvane/catalog/media/resample.h"
#include "morvane/catalog/scan_control/scan_timing.h"

#include "inference/channel_normalisation.h"

namespace morvane::catalog {
namespace {

// Number of values in one colour plane of the planar input.
constexpr std::size_t kPlane = kDinoSide * kDinoSide;

}  // namespace

// The grey values are written into all three planes, each through its own channel's normalisation,
// giving the planar R, G, B layout; a short input is padded with the normalised value of byte 0
// and anything beyond one plane is ignored.
std::vector<float> dino_input_tensor(std::span<const std::uint8_t> grey224) {
  std::vector<float> tensor(kDinoTensorFloats, 0.0f);
  const std::size_t n = std::min(grey224.size(), kPlane);
  const NormalisedByteTable& normalised = normalised_byte_table();
  for (int c = 0; c < 3; ++c) {
    const auto& table = normalised[c];
    float* plane = tensor.data() + static_cast<std::size_t>(c) * kPlane;
    for (std::size_t i = 0; i < n; ++i) plane[i] = table[grey224[i]];
    for (std::size_t i = n; i < kPlane; ++i) plane[i] = table[0];
  }
  return tensor;
}

DinoHash pack_hash_bits(std::span<const float> values) {
  DinoHash hash{};
  // Bit k is set when its value reaches 0.5, most significant bit first in each byte: k = 0 sets
  // 0x80 of byte 0, k = 9 sets 0x40 of byte 1; values past 256 are ignored and missing ones stay
  // zero.
  for (std::size_t k = 0; k < values.size() && k < 256; ++k) {
    if (values[k] >= 0.5f) hash[k / 8] |= static_cast<std::uint8_t>(0x80u >> (k % 8));
  }
  return hash;
}

CatalogResult<DinoHash> run_dino_hash(std::span<const std::int64_t> shape, std::span<float> data,
                                      Ort::Session& session) {
  std::optional<Ort::Value> input;
  try {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The tensor is built over the caller's buffer, so the data must stay alive and unchanged
    // until the run below finishes.
    input.emplace(Ort::Value::CreateTensor<float>(memory, data.data(), data.size(), shape.data(), shape.size()));
  } catch (const std::exception& e) {
    return std::unexpected(CatalogError::other(std::string("dino input: ") + e.what()));
  }

  // The names are kept as owned strings so the pointers passed to Run stay valid; each allocated
  // name is released right after it is copied.
  std::vector<std::string> names;
  std::vector<Ort::Value> outputs;
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    const std::size_t count = session.GetOutputCount();
    for (std::size_t i = 0; i < count; ++i) names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    std::vector<const char*> output_names;
    for (const auto& name : names) output_names.push_back(name.c_str());
    const char* input_names[] = {"image"};
    // Every output of the model is requested, with the single input fed under the name "image".
    outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &*input, 1, output_names.data(), output_names.size());
  } catch (const std::exception& e) {
    return std::unexpected(CatalogError::other(std::string("dino inference: ") + e.what()));
  }

  // An index equal to the name count means the output was not found.
  std::size_t index = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "hash_bits") {
      index = i;
      break;
    }
  }
  if (index == names.size() || index >= outputs.size()) {
    return std::unexpected(CatalogError::other("model has no hash_bits output"));
  }

  const float* values = nullptr;
  std::size_t count = 0;
  try {
    if (!outputs[index].IsTensor()) throw Ort::Exception("hash_bits is not a tensor", ORT_FAIL);
    auto info = outputs[index].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      throw Ort::Exception("hash_bits does not hold 32-bit floats", ORT_FAIL);
    }
    count = info.GetElementCount();
    values = outputs[index].GetTensorData<float>();
  } catch (const std::exception& e) {
    return std::unexpected(CatalogError::other(std::string("dino output: ") + e.what()));
  }
  // The exact count is checked here because pack_hash_bits would otherwise quietly truncate or pad
  // the bits.
  if (count != 256) {
    return std::unexpected(CatalogError::other("expected 256 hash bits, got " + std::to_string(count)));
  }
  return pack_hash_bits(std::span<const float>(values, count));
}

DecodedImage dino_grey_picture(const DecodedImage& image) {
  constexpr auto side = static_cast<std::uint32_t>(kDinoSide);
  DecodedImage grey = to_gray8(image);
  // An empty grey conversion still yields a picture of the required side, so the tensor always has
  // a full plane to read.
  if (grey.empty()) return DecodedImage::allocate(side, side, PixelFormat::Gray8);
  if (grey.width() == side && grey.height() == side) return grey;
  return resize_image(grey, side, side, ResampleFilter::Lanczos3);
}

CatalogResult<DinoHash> hash_dino_tensor(SharedModelSession& model, std::span<float> tensor) {
  const std::int64_t shape[4] = {1, 3, static_cast<std::int64_t>(kDinoSide), static_cast<std::int64_t>(kDinoSide)};
  // The wait for the lock is timed apart from the inference so contention shows separately.
  TimingSpan waiting = start_timing_span(TimingStage::FingerprintDinoLockWait);
  std::lock_guard guard(model.lock);
  end_timing_span(waiting);
  TimingSpan infer = start_timing_span(TimingStage::FingerprintDinoInfer);
  auto result = run_dino_hash(shape, tensor, *model.model.session);
  // Only an accelerated session falls back; if switching to CPU fails, that error replaces the
  // run's error, otherwise the same tensor is run once more on the new session.
  if (!result && model.model.accelerated()) {
    if (auto fell_back = fall_back_to_cpu(model.model, result.error()); !fell_back) {
      result = std::unexpected(fell_back.error());
    } else {
      result = run_dino_hash(shape, tensor, *model.model.session);
    }
  }
  end_timing_span(infer);
  return result;
}

CatalogResult<DinoHash> compute_dino_hashes(SharedModelSession& model, const DecodedImage& image) {
  const DecodedImage grey = dino_grey_picture(image);
  std::vector<float> tensor = dino_input_tensor(grey.bytes());
  // The tensor is fully built before hash_dino_tensor takes the model lock, keeping the locked
  // span to the run alone.
  return hash_dino_tensor(model, tensor);
}

}  // namespace morvane::catalog
