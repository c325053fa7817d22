// Descriptor speed: preparing SSCD inputs, embedding them in batches, and
// DINOv2 hashes one picture at a time, with the models the program itself
// would find (MORVANE_MODELS_DIR, then the installation's models folder).
// Prints which models it loaded, then pictures per second for each step.
//
//   bench_descriptor [pictures] [batch]      (defaults 64 and 32)
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "morvane/catalog/inference/descriptor_input.h"
#include "morvane/catalog/inference/descriptor_models.h"
#include "morvane/catalog/inference/dino_hash.h"
#include "morvane/catalog/inference/sscd_descriptor.h"
#include "morvane/catalog/tools/tool_location.h"

using namespace morvane::catalog;

namespace {

DecodedImage test_picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  DecodedImage image = DecodedImage::allocate(w, h, PixelFormat::Rgb8);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = image.row(y) + x * 3;
      p[0] = static_cast<std::uint8_t>(x * (seed + 1) + y);
      p[1] = static_cast<std::uint8_t>(y * 3 + seed);
      p[2] = static_cast<std::uint8_t>((x ^ y) + seed * 7);
    }
  }
  return image;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t batch = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;
  const auto folders = models_dir(resource_root(), "/nonexistent");
  DescriptorModels models = load_descriptor_models(folders, true);
  fmt::print("{}", describe_descriptor_models(models));
  if (!models.sscd || !models.dino || count == 0 || batch == 0) {
    fmt::print("descriptor models missing: nothing measured\n");
    return 0;
  }

  std::vector<DecodedImage> pictures;
  for (std::size_t i = 0; i < count; ++i) pictures.push_back(test_picture(512, 384, static_cast<std::uint32_t>(i)));

  auto t = std::chrono::steady_clock::now();
  std::vector<DecodedImage> inputs;
  for (const auto& p : pictures) inputs.push_back(prepare_descriptor_input(p));
  fmt::print("sscd input preparation: {:.1f} pictures/s\n", count / seconds_since(t));

  t = std::chrono::steady_clock::now();
  for (std::size_t start = 0; start < count; start += batch) {
    const std::size_t n = std::min(batch, count - start);
    auto out = embed_sscd(*models.sscd, std::span<const DecodedImage>(inputs.data() + start, n));
    if (!out) {
      fmt::print("sscd failed: {}\n", out.error().text);
      return 1;
    }
  }
  fmt::print("sscd embedding (batches of {}): {:.1f} pictures/s\n", batch, count / seconds_since(t));

  t = std::chrono::steady_clock::now();
  for (const auto& p : pictures) {
    auto out = compute_dino_hashes(*models.dino, p);
    if (!out) {
      fmt::print("dinohash failed: {}\n", out.error().text);
      return 1;
    }
  }
  fmt::print("dinohash (one picture per run): {:.1f} pictures/s\n", count / seconds_since(t));
  return 0;
}
