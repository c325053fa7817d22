// SSCD embeddings of prepared pictures.
//
// Invariants: the tensor is built before the model lock is taken, and the lock
// covers only the model work (run, CPU fall-back, repeated run) and is always
// released; an accelerated session only ever sees batches of exactly its fixed
// size; a failure concerns the whole call, never one picture.
#include "morvane/catalog/inference/sscd_descriptor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "inference/channel_normalisation.h"

namespace morvane::catalog {
namespace {

// One colour plane of the square input; a slot holds three planes, so the tensor is laid out
// batch, channel, height, width.
constexpr std::size_t kPlane = kSscdSide * kSscdSide;
constexpr std::size_t kSlotFloats = 3 * kPlane;

// Reads the accelerated flag and fixed batch under the lock, splits oversize work for an
// accelerated session, pads the rest to the fixed batch, then runs under the lock with one CPU
// fall-back on failure. The span must not be empty, since n - 1 picks the padding picture.
CatalogResult<std::vector<SscdVector>> embed_chunk(SharedModelSession& model,
                                                   std::span<const std::span<const std::uint8_t>> pictures) {
  const std::size_t n = pictures.size();
  bool accelerated = false;
  // Used when the session reports a batch of 0.
  std::size_t fixed_batch = 16;
  {
    std::lock_guard guard(model.lock);
    accelerated = model.model.accelerated();
    if (model.model.batch != 0) fixed_batch = model.model.batch;
  }
  // Chunks of at most fixed_batch are embedded by recursion; 40 pictures with batch 16 go as 16,
  // 16 and 8, each then taking the padded path below.
  if (accelerated && n > fixed_batch) {
    std::vector<SscdVector> all;
    all.reserve(n);
    for (std::size_t start = 0; start < n; start += fixed_batch) {
      auto part = embed_chunk(model, pictures.subspan(start, std::min(fixed_batch, n - start)));
      if (!part) return std::unexpected(part.error());
      all.insert(all.end(), part->begin(), part->end());
    }
    return all;
  }

  // An accelerated session gets exactly fixed_batch slots and the spare ones repeat the last
  // picture; n = 5 with batch 16 fills slots 5 to 15 with picture 4.
  const std::size_t batch = accelerated ? fixed_batch : n;
  std::vector<float> tensor(batch * kSlotFloats);
  for (std::size_t i = 0; i < batch; ++i) {
    const auto& picture = pictures[std::min(i, n - 1)];
    // Every slot's picture must be a full interleaved RGB crop, so one bad picture fails the whole
    // call.
    if (picture.size() != kSscdInputBytes) return std::unexpected(CatalogError::other("bad SSCD crop size"));
    fill_sscd_slot(picture, i, tensor);
  }
  const std::int64_t shape[4] = {static_cast<std::int64_t>(batch), 3, static_cast<std::int64_t>(kSscdSide),
                                 static_cast<std::int64_t>(kSscdSide)};

  std::lock_guard guard(model.lock);
  auto result = run_sscd(tensor, shape, batch, n, *model.model.session);
  // The flag is read again under the lock because another call may have fallen back since the
  // first read. After a fall-back the CPU session runs the same padded tensor.
  if (result || !model.model.accelerated()) return result;
  if (auto fell_back = fall_back_to_cpu(model.model, result.error()); !fell_back) {
    return std::unexpected(fell_back.error());
  }
  return run_sscd(tensor, shape, batch, n, *model.model.session);
}

}  // namespace

// Converts an interleaved RGB picture into three planar float channels at the slot's offset,
// mapping each byte through its channel's row of the normalisation table.
void fill_sscd_slot(std::span<const std::uint8_t> picture, std::size_t slot, std::span<float> tensor) {
  const NormalisedByteTable& table = normalised_byte_table();
  float* r = tensor.data() + slot * kSlotFloats;
  float* g = r + kPlane;
  float* b = g + kPlane;
  const std::uint8_t* px = picture.data();
  for (std::size_t i = 0; i < kPlane; ++i, px += 3) {
    r[i] = table[0][px[0]];
    g[i] = table[1][px[1]];
    b[i] = table[2][px[2]];
  }
}

// Wraps the caller's tensor in place as the "image" input, so it must stay alive and unchanged
// through Run. The first output must hold floats with second dimension kSscdDims and batch times
// kSscdDims values; only the first n rows are kept, dropping padding.
CatalogResult<std::vector<SscdVector>> run_sscd(std::span<float> tensor, std::span<const std::int64_t> shape,
                                                std::size_t batch, std::size_t n, Ort::Session& session) {
  std::optional<Ort::Value> input;
  try {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    input.emplace(Ort::Value::CreateTensor<float>(memory, tensor.data(), tensor.size(), shape.data(), shape.size()));
  } catch (const std::exception& e) {
    return std::unexpected(CatalogError::other(std::string("sscd input: ") + e.what()));
  }

  std::vector<Ort::Value> outputs;
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    auto output_name = session.GetOutputNameAllocated(0, allocator);
    const char* input_names[] = {"image"};
    const char* output_names[] = {output_name.get()};
    outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &*input, 1, output_names, 1);
  } catch (const std::exception& e) {
    return std::unexpected(CatalogError::other(std::string("sscd inference: ") + e.what()));
  }

  std::vector<std::int64_t> dims;
  const float* values = nullptr;
  std::size_t count = 0;
  try {
    if (outputs.empty() || !outputs[0].IsTensor()) throw Ort::Exception("the first output is not a tensor", ORT_FAIL);
    auto info = outputs[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      throw Ort::Exception("the first output does not hold 32-bit floats", ORT_FAIL);
    }
    dims = info.GetShape();
    count = info.GetElementCount();
    values = outputs[0].GetTensorData<float>();
  } catch (const std::exception& e) {
    return std::unexpected(CatalogError::other(std::string("sscd output: ") + e.what()));
  }
  if (dims.size() < 2 || dims[1] != static_cast<std::int64_t>(kSscdDims) || count != batch * kSscdDims) {
    return std::unexpected(CatalogError::other(fmt::format("unexpected SSCD output shape [{}]", fmt::join(dims, ", "))));
  }

  std::vector<SscdVector> vectors(n);
  for (std::size_t row = 0; row < n; ++row) {
    const float* v = values + row * kSscdDims;
    float sum = 0.0f;
    for (std::size_t i = 0; i < kSscdDims; ++i) sum += v[i] * v[i];
    // Each row is scaled to unit length; the floor keeps an all-zero row at zero instead of
    // dividing by zero.
    const float divisor = std::max(std::sqrt(sum), 1e-12f);
    for (std::size_t i = 0; i < kSscdDims; ++i) vectors[row][i] = v[i] / divisor;
  }
  return vectors;
}

CatalogResult<std::vector<SscdVector>> embed_sscd(SharedModelSession& model,
                                                  std::span<const std::span<const std::uint8_t>> pictures) {
  // Empty input returns at once, which keeps embed_chunk's n - 1 from wrapping.
  if (pictures.empty()) return std::vector<SscdVector>{};
  return embed_chunk(model, pictures);
}

CatalogResult<std::vector<SscdVector>> embed_sscd(SharedModelSession& model,
                                                  std::span<const std::vector<std::uint8_t>> pictures) {
  // The overloads only build views over the caller's pictures; the views live until the call
  // returns.
  std::vector<std::span<const std::uint8_t>> views(pictures.begin(), pictures.end());
  return embed_sscd(model, std::span<const std::span<const std::uint8_t>>(views));
}

CatalogResult<std::vector<SscdVector>> embed_sscd(SharedModelSession& model, std::span<const DecodedImage> pictures) {
  std::vector<std::span<const std::uint8_t>> views;
  views.reserve(pictures.size());
  for (const DecodedImage& p : pictures) views.push_back(p.bytes());
  return embed_sscd(model, std::span<const std::span<const std::uint8_t>>(views));
}

}  // namespace morvane::catalog
