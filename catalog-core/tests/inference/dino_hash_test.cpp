// The DINOv2 hash: bit packing, the grey 224 x 224 input, broken models and
// the CPU fall-back, on the real runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/descriptor_test_pictures.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/inference/dino_hash.h"
#include "morvane/catalog/media/pixel_convert.h"
#include "morvane/catalog/media/resample.h"
#include "inference/onnx_test_models.h"

namespace morvane::catalog {
namespace {

using namespace descriptor_test;
namespace fs = std::filesystem;

// Each case feeds 256 scores and expects 32 bytes. Score k becomes bit 7 - k % 8 of byte k / 8,
// and it is set when the score is at least 0.5. So 0.5 sets every bit, 0.3 sets none, and NaN sets
// none because the comparison is false. Index 8 lands in byte 1 as 0x80, and index 255 lands in
// byte 31 as 0x01.
TEST(DinoHashTest, PacksBitsFromTheHighBitOfTheFirstByte) {
  struct Case {
    std::vector<float> values;
    DinoHash expected;
  };
  auto filled = [](float v) { return std::vector<float>(256, v); };
  // All scores are zero except index k, so at most one bit can be set.
  auto with = [](std::size_t k, float v) {
    std::vector<float> out(256, 0.0f);
    out[k] = v;
    return out;
  };
  DinoHash ones;
  ones.fill(0xFF);
  DinoHash first{}, ninth{}, last{};
  first[0] = 0x80;
  ninth[1] = 0x80;
  last[31] = 0x01;
  const Case cases[] = {
      {filled(0.7f), ones},
      {filled(0.3f), DinoHash{}},
      {filled(0.5f), ones},
      {filled(std::numeric_limits<float>::quiet_NaN()), DinoHash{}},
      {with(0, 1.0f), first},
      {with(8, 1.0f), ninth},
      {with(255, 0.5f), last},
  };
  for (const Case& c : cases) EXPECT_EQ(pack_hash_bits(c.values), c.expected);
}

TEST(DinoHashTest, TheWholePictureBecomesGrey224) {
  // Exactly 224 x 224 grey: used as it is.
  DecodedImage grey = DecodedImage::allocate(224, 224, PixelFormat::Gray8);
  // Multiplying by 7 and truncating to a byte gives a varied pattern. Any resampling or shift of a
  // picture that already fits would then show up in the byte comparison.
  for (std::size_t i = 0; i < grey.size_bytes(); ++i) grey.bytes()[i] = static_cast<std::uint8_t>(i * 7);
  const DecodedImage same = dino_grey_picture(grey);
  ASSERT_EQ(same.size_bytes(), grey.size_bytes());
  EXPECT_EQ(std::memcmp(same.bytes().data(), grey.bytes().data(), grey.size_bytes()), 0);

  // 448 x 224 is squeezed, not cropped.
  const DecodedImage wide = gradient_picture(448, 224);
  const DecodedImage squeezed = dino_grey_picture(wide);
  // The reference converts to grey first and resizes with Lanczos3 second. Byte equality means
  // dino_grey_picture must use that same order and filter.
  const DecodedImage expected = resize_image(to_gray8(wide), 224, 224, ResampleFilter::Lanczos3);
  ASSERT_EQ(squeezed.size_bytes(), 224u * 224u);
  EXPECT_EQ(std::memcmp(squeezed.bytes().data(), expected.bytes().data(), expected.size_bytes()), 0);

  // A colour picture and its grey version give the same tensor.
  const DecodedImage colour = gradient_picture(300, 170);
  // Equal tensors show that the function's own colour-to-grey step gives exactly what to_gray8
  // gives.
  EXPECT_EQ(dino_input_tensor(dino_grey_picture(colour).bytes()),
            dino_input_tensor(dino_grey_picture(to_gray8(colour)).bytes()));

  // Zero-sized: black.
  const DecodedImage black = dino_grey_picture(DecodedImage::allocate(0, 10, PixelFormat::Rgb8));
  ASSERT_EQ(black.size_bytes(), 224u * 224u);
  for (std::uint8_t b : black.bytes()) ASSERT_EQ(b, 0);
}

// The one white pixel at index 3 is repeated in all three planes. Each plane applies its own
// offset and scale, so the same byte gives three different floats. Black pixel 0 in the third
// plane gives a negative value.
TEST(DinoHashTest, TensorHoldsThreeNormalisedPlanesOfOneGreyPicture) {
  std::vector<std::uint8_t> grey(224 * 224, 0);
  grey[3] = 255;
  const auto tensor = dino_input_tensor(grey);
  ASSERT_EQ(tensor.size(), kDinoTensorFloats);
  const std::size_t plane = 224 * 224;
  EXPECT_NEAR(tensor[3], 2.2489083f, 1e-6);
  EXPECT_NEAR(tensor[plane + 3], 2.4285715f, 1e-6);
  EXPECT_NEAR(tensor[2 * plane + 3], 2.64f, 1e-6);
  EXPECT_NEAR(tensor[2 * plane], -1.8044444f, 1e-6);
}

class DinoModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::create("dino");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
  }
  // Writes the bytes under a fresh name (m0.onnx, m1.onnx, ...) so loads in one test never
  // overwrite each other, and always builds on the CPU provider. It then records `mark` as the
  // accelerator and, when given, `model_path` in place of the written file. A test can thus mark a
  // CPU session as accelerated and point its rebuild at another file.
  std::unique_ptr<SharedModelSession> load(const std::string& bytes, Accelerator mark, fs::path model_path = {}) {
    const fs::path path = dir_->path() / ("m" + std::to_string(n_++) + ".onnx");
    onnx_test::write_file(path, bytes);
    auto loaded = load_model_session(path, 2, InferenceProvider::Cpu, 1);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().text);
    if (!loaded) return nullptr;
    auto shared = std::make_unique<SharedModelSession>();
    shared->model = {std::move(loaded->session), model_path.empty() ? path : model_path, 2, 1, mark, {}};
    return shared;
  }
  std::optional<base::TempDir> dir_;
  int n_ = 0;
};

// Each broken model loads and fails only when hashing. An output named "bits" lacks hash_bits.
// Keeping all three pooled planes gives 3 x (224 / 14)² = 768 features instead of 256. An input
// named "input" makes the run itself fail with the inference prefix.
TEST_F(DinoModelTest, BrokenContractsAreNamed) {
  const DecodedImage picture = gradient_picture(320, 240);
  struct Case {
    std::string model;
    std::string error;
  };
  const Case cases[] = {
      {onnx_test::pooled_model(std::int64_t{1}, 224, 14, true, "image", "bits"), "model has no hash_bits output"},
      {onnx_test::pooled_model(std::int64_t{1}, 224, 14, false, "image", "hash_bits"),
       "expected 256 hash bits, got 768"},
      {onnx_test::pooled_model(std::int64_t{1}, 224, 14, true, "input", "hash_bits"), "dino inference: "},
  };
  for (const Case& c : cases) {
    auto model = load(c.model, Accelerator::Cpu);
    ASSERT_TRUE(model);
    auto hash = compute_dino_hashes(*model, picture);
    ASSERT_FALSE(hash.has_value());
    EXPECT_TRUE(hash.error().text.starts_with(c.error)) << hash.error().text;
  }
  // The right name and count: the hash of the pooled grey plane.
  auto good = load(onnx_test::pooled_model(std::int64_t{1}, 224, 14, true, "image", "hash_bits"), Accelerator::Cpu);
  auto hash = compute_dino_hashes(*good, picture);
  ASSERT_TRUE(hash.has_value()) << hash.error().text;
}

TEST_F(DinoModelTest, StandInAndCpuFallBack) {
  auto stand_in = load_stand_in(kDinoModelFile, 1);
  ASSERT_TRUE(stand_in);
  EXPECT_TRUE(stand_in->model.identity.stand_in);
  EXPECT_EQ(dino_params_text(stand_in->model), "model=stand-in;version=" + stand_in->model.identity.stand_in_version);
  const DecodedImage picture = gradient_picture(500, 375);
  auto expected = compute_dino_hashes(*stand_in, picture);
  ASSERT_TRUE(expected.has_value()) << expected.error().text;
  auto again = compute_dino_hashes(*stand_in, picture);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *expected);

  // This model fails at run time. Because it is marked DirectML, compute_dino_hashes rebuilds a
  // CPU session from the recorded path, the dino file in the models folder, and not from the
  // broken bytes.
  auto failing = load(onnx_test::pooled_model(std::int64_t{1}, 224, 14, true, "input", "hash_bits"),
                      Accelerator::DirectMl, models_folder() / kDinoModelFile);
  ASSERT_TRUE(failing);
  auto repeated = compute_dino_hashes(*failing, picture);
  ASSERT_TRUE(repeated.has_value()) << repeated.error().text;
  EXPECT_EQ(*repeated, *expected);
  EXPECT_EQ(failing->model.accelerator, Accelerator::Cpu);
}

}  // namespace
}  // namespace morvane::catalog
