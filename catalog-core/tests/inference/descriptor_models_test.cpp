// Finding and loading the descriptor model files across candidate folders,
// with the stand-in models, damaged copies and provider requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/descriptor_test_pictures.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/inference/descriptor_models.h"
#include "inference/onnx_test_models.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;
using descriptor_test::models_folder;

// Each test gets two candidate folders, a_ and b_, in a temporary directory, and the provider
// variable is cleared on both sides of the test.
class DescriptorModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("MORVANE_INFERENCE_PROVIDER");
    auto dir = base::TempDir::create("models");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    a_ = dir_->path() / "a";
    b_ = dir_->path() / "b";
    fs::create_directories(a_);
    fs::create_directories(b_);
  }
  void TearDown() override { ::unsetenv("MORVANE_INFERENCE_PROVIDER"); }

  void place(const fs::path& folder, std::string_view file) {
    fs::create_directories(folder);
    fs::copy_file(models_folder() / file, folder / file, fs::copy_options::overwrite_existing);
  }
  // Writes bytes that are not a model, so loading the file fails and records a problem.
  void damage(const fs::path& folder, std::string_view file) {
    fs::create_directories(folder);
    onnx_test::write_file(folder / file, "not a model");
  }
  // The order matters: a_ is searched before b_.
  std::vector<fs::path> folders() const { return {a_, b_}; }

  std::optional<base::TempDir> dir_;
  fs::path a_, b_;
};

TEST_F(DescriptorModelsTest, AModelSwitchedOffIsNeitherLookedForNorLoaded) {
  // SSCD is damaged in a_ but valid in b_, so looking for it always produces exactly one problem.
  damage(a_, kSscdModelFile);
  place(b_, kSscdModelFile);
  place(b_, kDinoModelFile);
  struct Case {
    bool sscd, dino;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "sscd " << c.sscd << ", dino " << c.dino);
    auto models = load_descriptor_models(folders(), c.sscd, c.dino);
    EXPECT_EQ(models.sscd != nullptr, c.sscd);
    EXPECT_EQ(models.dino != nullptr, c.dino);
    // Only a looked-for model meets the damaged file and records a folder.
    EXPECT_EQ(models.problems.size(), c.sscd ? 1u : 0u);
    EXPECT_EQ(models.models_folder, c.sscd ? std::optional<fs::path>(b_) : std::nullopt);
  }
}

TEST_F(DescriptorModelsTest, EachModelComesFromTheFirstFolderWhereItLoads) {
  place(b_, kSscdModelFile);
  damage(a_, kDinoModelFile);
  place(b_, kDinoModelFile);

  // a_ holds no SSCD file yet, so SSCD comes from b_. The damaged dino file in a_ is never tried.
  auto without_dino = load_descriptor_models(folders(), false);
  ASSERT_TRUE(without_dino.sscd);
  EXPECT_EQ(without_dino.sscd->model.model_path, b_ / kSscdModelFile);
  EXPECT_EQ(without_dino.models_folder, b_);
  EXPECT_FALSE(without_dino.dino);
  EXPECT_TRUE(without_dino.problems.empty());  // the damaged hash model is never looked at

  // SSCD now fails in a_ first and falls through to b_, adding a problem.
  damage(a_, kSscdModelFile);
  auto with_dino = load_descriptor_models(folders(), true);
  ASSERT_TRUE(with_dino.sscd && with_dino.dino);
  EXPECT_EQ(with_dino.models_folder, b_);
  EXPECT_EQ(with_dino.dino->model.model_path, b_ / kDinoModelFile);
  // The expected settings are 2 threads and a batch of 16 for SSCD, and a batch of 1 for dino.
  EXPECT_EQ(with_dino.sscd->model.threads, 2u);
  EXPECT_EQ(with_dino.sscd->model.batch, 16u);
  EXPECT_EQ(with_dino.dino->model.batch, 1u);
  ASSERT_EQ(with_dino.problems.size(), 2u);
  // Problems follow the order of the attempts, SSCD before dino, and each names the path and the
  // CPU provider.
  EXPECT_TRUE(with_dino.problems[0].starts_with("loading " + (a_ / kSscdModelFile).string() + " with CPU: "));
  EXPECT_TRUE(with_dino.problems[1].starts_with("loading " + (a_ / kDinoModelFile).string() + " with CPU: "));

  // Rows are current only when the loaded model made them: a stand-in names
  // its generator's version, so rows of another stand-in count as missing.
  const std::string version = with_dino.sscd->model.identity.stand_in_version;
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(descriptor_params_text("sscd", with_dino), "model=stand-in;version=" + version + ";input=center-crop");
  EXPECT_EQ(descriptor_params_text("vdino", with_dino), "model=stand-in;version=" + version);
  // pdq has no parameter text here.
  EXPECT_EQ(descriptor_params_text("pdq", with_dino), std::nullopt);
  EXPECT_TRUE(descriptor_row_is_current("dinohash", "model=stand-in;version=" + version, with_dino));
  for (const std::string& other : std::vector<std::string>{"model=stand-in", "model=stand-in;version=0",
                                                           "model=stand-in;version=" + version + "0"}) {
    EXPECT_FALSE(descriptor_row_is_current("dinohash", other, with_dino)) << other;
    EXPECT_FALSE(descriptor_row_is_current("sscd", other + ";input=center-crop", with_dino)) << other;
  }
  EXPECT_FALSE(descriptor_row_is_current("sscd", "model=bundled;input=center-crop", with_dino));
  // With no dino model loaded, no dinohash row counts as current.
  EXPECT_FALSE(descriptor_row_is_current("dinohash", "model=stand-in;version=" + version, without_dino));

  const std::string status = describe_descriptor_models(with_dino);
  EXPECT_NE(status.find("SSCD model " + (b_ / kSscdModelFile).string() + " runs on CPU: a stand-in model"),
            std::string::npos)
      << status;
}

TEST_F(DescriptorModelsTest, DirectMlRequestGivesOneProblemPerModelAndNoSession) {
  place(a_, kSscdModelFile);
  place(a_, kDinoModelFile);
  place(b_, kSscdModelFile);
  ::setenv("MORVANE_INFERENCE_PROVIDER", "directml", 1);
  auto models = load_descriptor_models(folders(), true);
  EXPECT_FALSE(models.sscd);
  EXPECT_FALSE(models.dino);
  EXPECT_FALSE(models.models_folder);
  // The requested provider fails for each model file found (two in a_ and one in b_), giving three
  // problems, and no session is made.
  EXPECT_EQ(models.problems, (std::vector<std::string>(3, "DirectML is not available in the ONNX Runtime build")));

  ::setenv("MORVANE_INFERENCE_PROVIDER", "gpu", 1);
  // With only a_ searched, the unknown provider gives one problem for each of its two files.
  auto unknown = load_descriptor_models(std::vector<fs::path>{a_}, true);
  EXPECT_EQ(unknown.problems,
            (std::vector<std::string>(
                2, "unknown MORVANE_INFERENCE_PROVIDER 'gpu' (expected auto, cpu, coreml, directml or webgpu)")));
}

TEST_F(DescriptorModelsTest, PlacesInsideAFolder) {
  // A folder carrying the model's name is passed over; "core" is still tried.
  fs::create_directories(a_ / kSscdModelFile);
  place(a_ / "core", kSscdModelFile);
  place(b_ / "optional", kDinoModelFile);
  // The model is found under a_/core even though a folder with the model's name sits in a_.
  EXPECT_EQ(find_model_file(a_, kSscdModelFile), a_ / "core" / kSscdModelFile);
  EXPECT_EQ(find_model_file(b_, kDinoModelFile), b_ / "optional" / kDinoModelFile);
  EXPECT_EQ(find_model_file(b_, kSscdModelFile), std::nullopt);
  EXPECT_TRUE(model_file_present(folders(), kDinoModelFile));
  // An empty folder list finds nothing.
  EXPECT_FALSE(model_file_present({}, kSscdModelFile));

  auto models = load_descriptor_models(folders(), true);
  ASSERT_TRUE(models.sscd && models.dino);
  // models_folder is the candidate folder, a_, not the core subfolder where the file was found.
  EXPECT_EQ(models.models_folder, a_);
}

TEST_F(DescriptorModelsTest, ModelFilesSayWhetherTheyAreStandIns) {
  auto stand_in = read_model_file_identity(models_folder() / kSscdModelFile);
  ASSERT_TRUE(stand_in.has_value()) << stand_in.error().text;
  EXPECT_TRUE(stand_in->stand_in);
  EXPECT_EQ(stand_in->name, "sscd stand-in");
  // The models in use come from the generator as it is now: set-up makes
  // them again whenever the generator's version changes.
  const fs::path generator = fs::path(MORVANE_SOURCE_DIR) / "scripts/make_standin_models.py";
  std::ifstream script(generator);
  ASSERT_TRUE(script) << generator;
  std::string line, generator_version;
  // If several lines match the key, the last one wins.
  while (std::getline(script, line)) {
    const std::string key = "GENERATOR_VERSION = \"";
    if (line.starts_with(key) && line.ends_with("\"")) {
      // Keeps the text between the opening quote and the closing quote.
      generator_version = line.substr(key.size(), line.size() - key.size() - 1);
    }
  }
  ASSERT_FALSE(generator_version.empty()) << generator;
  EXPECT_EQ(stand_in->stand_in_version, generator_version) << "run ./dev setup to make the stand-ins again";
  for (std::string_view file : {kSscdModelFile, kDinoModelFile}) {
    auto loaded = descriptor_test::load_stand_in(file, 1);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->model.identity.stand_in_version, generator_version) << file;
  }

  const fs::path plain = a_ / "plain.onnx";
  onnx_test::write_file(plain, onnx_test::model(onnx_test::add_graph(
                                   4, onnx_test::float_tensor("weights", {4}, {1.0f, 2.0f, 3.0f, 4.0f}))));
  auto real = read_model_file_identity(plain);
  ASSERT_TRUE(real.has_value()) << real.error().text;
  EXPECT_FALSE(real->stand_in);
  EXPECT_EQ(real->name, "morvane tests");

  damage(a_, "damaged.onnx");
  // Both a damaged file and a missing file give an error instead of an identity.
  EXPECT_FALSE(read_model_file_identity(a_ / "damaged.onnx").has_value());
  EXPECT_FALSE(read_model_file_identity(a_ / "missing.onnx").has_value());
}

TEST_F(DescriptorModelsTest, NoModelFilesAnywhere) {
  // A missing folder is simply skipped: it adds no problem.
  const std::vector<fs::path> none = {a_, b_, dir_->path() / "missing"};
  auto models = load_descriptor_models(none, true);
  EXPECT_FALSE(models.sscd);
  EXPECT_FALSE(models.dino);
  EXPECT_TRUE(models.problems.empty());
  EXPECT_FALSE(models.models_folder);
  EXPECT_FALSE(model_file_present(none, kSscdModelFile));
  const std::string status = describe_descriptor_models(models);
  // When nothing is loaded, the status names the expected file instead of a path.
  EXPECT_NE(status.find("SSCD model sscd_disc_mixup.onnx is not loaded"), std::string::npos) << status;
}

}  // namespace
}  // namespace morvane::catalog
