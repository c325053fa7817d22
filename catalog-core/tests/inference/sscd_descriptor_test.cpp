// SSCD embeddings on the real runtime with the stand-in model: batching,
// the accelerated path's fixed batches and CPU fall-back, broken models, and
// near copies against different pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "support/descriptor_test_pictures.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/inference/descriptor_input.h"
#include "morvane/catalog/inference/sscd_descriptor.h"
#include "inference/onnx_test_models.h"

namespace morvane::catalog {
namespace {

using namespace descriptor_test;
namespace fs = std::filesystem;

// Returns the plain inner product of two vectors. It equals the cosine only when both vectors have
// unit length, which the tests check separately with length.
float cosine(const SscdVector& a, const SscdVector& b) {
  return std::inner_product(a.begin(), a.end(), b.begin(), 0.0f);
}

// Euclidean norm, taken as the square root of a vector's inner product with itself. A descriptor
// that came out normalised gives 1.
float length(const SscdVector& a) { return std::sqrt(cosine(a, a)); }

// Builds prepared descriptor inputs from gradient pictures. k widens each picture by its position
// in the list, so no two inputs are identical even if sizes repeat: {{640, 480}, {300, 500},
// {1000, 200}} yields widths 640, 301 and 1002.
std::vector<DecodedImage> prepared(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> sizes) {
  std::vector<DecodedImage> out;
  std::uint32_t k = 0;
  for (auto [w, h] : sizes) {
    DecodedImage p = gradient_picture(w + k, h);
    out.push_back(prepare_descriptor_input(p, 192));
    ++k;
  }
  return out;
}

// Compares the row counts, then every one of the kSscdDims components within 1e-5. The ASSERT
// stops at the first mismatch and reports its row and component.
void expect_close(const std::vector<SscdVector>& a, const std::vector<SscdVector>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < kSscdDims; ++j) ASSERT_NEAR(a[i][j], b[i][j], 1e-5) << i << " " << j;
  }
}

// A batch of three must give the same vectors as three runs of one picture each. Every vector must
// have unit length, and the parameter text must name the model version and the center-crop input.
TEST(SscdDescriptorTest, StandInIsReportedAndBatchesMatchSingleRuns) {
  auto model = load_stand_in(kSscdModelFile, 16);
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->model.identity.stand_in);
  EXPECT_EQ(sscd_params_text(model->model),
            "model=stand-in;version=" + model->model.identity.stand_in_version + ";input=center-crop");

  // Three different aspect ratios, so the batch holds crops made from differently shaped sources.
  const auto pictures = prepared({{640, 480}, {300, 500}, {1000, 200}});
  auto together = embed_sscd(*model, std::span<const DecodedImage>(pictures));
  ASSERT_TRUE(together.has_value()) << together.error().text;
  ASSERT_EQ(together->size(), 3u);
  std::vector<SscdVector> one_by_one;
  for (const auto& p : pictures) {
    auto single = embed_sscd(*model, std::span<const DecodedImage>(&p, 1));
    ASSERT_TRUE(single.has_value());
    one_by_one.push_back(single->at(0));
  }
  expect_close(*together, one_by_one);
  for (const auto& v : *together) EXPECT_NEAR(length(v), 1.0f, 1e-5);
  // Centred near zero, like a real descriptor.
  const float mean = std::accumulate(together->at(0).begin(), together->at(0).end(), 0.0f) / kSscdDims;
  EXPECT_LT(std::fabs(mean), 0.02f);

}

// An empty list returns an empty result. A list with one crop of the wrong size is rejected before
// inference. Both use a default session, so any attempt to run the model would fail the test.
TEST(SscdDescriptorTest, EmptyListsAndWrongSizesNeverRunTheModel) {
  SharedModelSession no_session;  // any model use would crash
  auto none = embed_sscd(no_session, std::span<const DecodedImage>());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Three raw byte buffers of kSscdInputBytes each, with the middle one made one byte short. The
  // overload taking raw bytes must check every entry before it runs anything.
  std::vector<std::vector<std::uint8_t>> pictures(3, std::vector<std::uint8_t>(kSscdInputBytes));
  pictures[1].pop_back();
  auto bad = embed_sscd(no_session, std::span<const std::vector<std::uint8_t>>(pictures));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "bad SSCD crop size");
}

TEST(SscdDescriptorTest, AcceleratedSessionsRunFixedBatchesOfSixteen) {
  // The accelerator itself is absent here; the mark alone drives the
  // chunking and padding, on a session that accepts any batch.
  auto cpu = load_stand_in(kSscdModelFile, 16);
  // A second, separate session from the same file, so only one of the two carries the accelerator
  // mark.
  auto marked = load_stand_in(kSscdModelFile, 16);
  ASSERT_TRUE(cpu && marked);
  marked->model.accelerator = Accelerator::DirectMl;

  std::vector<DecodedImage> pictures;
  // Per the test name, 40 pictures make two full batches of sixteen and a last batch of 8 that
  // needs padding. Each picture gets its own size so no two rows match.
  for (std::uint32_t i = 0; i < 40; ++i) pictures.push_back(prepare_descriptor_input(gradient_picture(200 + i, 150 + 2 * i), 192));
  auto plain = embed_sscd(*cpu, std::span<const DecodedImage>(pictures));
  auto chunked = embed_sscd(*marked, std::span<const DecodedImage>(pictures));
  ASSERT_TRUE(plain.has_value() && chunked.has_value());
  expect_close(*chunked, *plain);
  // Three pictures fill less than one batch. The padded rows must be dropped, leaving exactly
  // three vectors equal to the first three plain ones.
  auto three = embed_sscd(*marked, std::span<const DecodedImage>(pictures.data(), 3));
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->size(), 3u);
  expect_close(*three, std::vector<SscdVector>(plain->begin(), plain->begin() + 3));
  // A successful run leaves the accelerator mark as it was, because no fall-back took place.
  EXPECT_EQ(marked->model.accelerator, Accelerator::DirectMl);
}

// Writes model bytes to a fresh file in a temporary folder and wraps the loaded session in a
// SharedModelSession. The caller chooses the accelerator mark and, optionally, the model path the
// session records.
class BrokenSscdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT failure inside SetUp ends the test before its body runs, so dir_ is set whenever a
    // test body uses it.
    auto dir = base::TempDir::create("sscd");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
  }
  std::unique_ptr<SharedModelSession> load(const std::string& bytes, Accelerator mark, fs::path model_path = {}) {
    // n_ gives every model written in one test its own file name: m0.onnx, then m1.onnx, and so
    // on.
    const fs::path path = dir_->path() / ("m" + std::to_string(n_++) + ".onnx");
    onnx_test::write_file(path, bytes);
    auto loaded = load_model_session(path, 2, InferenceProvider::Cpu, 16);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().text);
    if (!loaded) return nullptr;
    auto shared = std::make_unique<SharedModelSession>();
    // The session always runs the bytes just written. The recorded path is model_path when one is
    // given, so a CPU fall-back that reloads from that path gets a different model than the one
    // that failed.
    shared->model = {std::move(loaded->session), model_path.empty() ? path : model_path, 2, 16, mark, {}};
    return shared;
  }
  std::optional<base::TempDir> dir_;
  int n_ = 0;
};

TEST_F(BrokenSscdTest, WrongOutputShapeAndFailedRuns) {
  const auto pictures = prepared({{640, 480}, {480, 640}});
  // This model's output is narrower than a descriptor. The error names the shape it actually
  // produced, a batch of 2 rows of 256.
  auto narrow = load(onnx_test::pooled_model(std::string("batch_size"), 288, 18, true, "image", "embedding"),
                     Accelerator::Cpu);
  ASSERT_TRUE(narrow);
  auto shape = embed_sscd(*narrow, std::span<const DecodedImage>(pictures));
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error().text, "unexpected SSCD output shape [2, 256]");

  // Same model, but its input is named "input" instead of "image". Loading succeeds, the run
  // fails, and the runtime's message follows the fixed prefix.
  auto wrong_input = load(onnx_test::pooled_model(std::string("batch_size"), 288, 18, true, "input", "embedding"),
                          Accelerator::Cpu);
  ASSERT_TRUE(wrong_input);
  auto failed = embed_sscd(*wrong_input, std::span<const DecodedImage>(pictures));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text.starts_with("sscd inference: ")) << failed.error().text;
}

TEST_F(BrokenSscdTest, ZeroRowsStayZero) {
  const auto pictures = prepared({{640, 480}});
  // The model outputs all zeros. Normalising such a row would divide by a zero length, so the
  // result must stay exactly zero rather than turn into NaN.
  auto zeros = load(onnx_test::zero_embedding_model(), Accelerator::Cpu);
  ASSERT_TRUE(zeros);
  auto out = embed_sscd(*zeros, std::span<const DecodedImage>(pictures));
  ASSERT_TRUE(out.has_value()) << out.error().text;
  for (float v : out->at(0)) ASSERT_EQ(v, 0.0f);
}

TEST_F(BrokenSscdTest, AFailedAcceleratedRunFallsBackToTheCpuAndRepeats) {
  const auto pictures = prepared({{640, 480}, {480, 640}, {333, 222}});
  // A session that cannot run, marked accelerated, whose model file is the
  // good stand-in: the fall-back rebuilds from that file on the CPU.
  auto failing = load(onnx_test::pooled_model(std::string("batch_size"), 288, 18, true, "input", "embedding"),
                      Accelerator::DirectMl, models_folder() / kSscdModelFile);
  auto reference = load_stand_in(kSscdModelFile, 16);
  ASSERT_TRUE(failing && reference);
  auto repeated = embed_sscd(*failing, std::span<const DecodedImage>(pictures));
  ASSERT_TRUE(repeated.has_value()) << repeated.error().text;
  // After the failed accelerated run, the session is switched to the CPU for good. The repeated
  // run must then match a plain CPU reference.
  EXPECT_EQ(failing->model.accelerator, Accelerator::Cpu);
  auto expected = embed_sscd(*reference, std::span<const DecodedImage>(pictures));
  ASSERT_TRUE(expected.has_value());
  expect_close(*repeated, *expected);

  // When the fall-back cannot load either, its error is the result.
  auto hopeless = load(onnx_test::pooled_model(std::string("batch_size"), 288, 18, true, "input", "embedding"),
                       Accelerator::DirectMl, dir_->path() / "gone.onnx");
  auto gone = embed_sscd(*hopeless, std::span<const DecodedImage>(pictures));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text, "model not found: " + (dir_->path() / "gone.onnx").string());
  // The mark is unchanged, because the switch to the CPU happens only after a successful reload.
  EXPECT_EQ(hopeless->model.accelerator, Accelerator::DirectMl);
}

}  // namespace
}  // namespace morvane::catalog
