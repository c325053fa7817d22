// The model status against the build's stand-in models and model folders
// laid out on disk.
#include "morvane/desktop/state/model_status.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "state/state_fixture.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::AppStateTest;
using testing::stand_in_models_folder;

class ModelStatusTest : public AppStateTest {
 protected:
  // An AppState over `folders` with models loaded from them by the switches.
  std::shared_ptr<AppState> state_over(std::vector<fs::path> folders, ModelSwitches loaded, ModelSwitches enabled) {
    // The fields follow make_state's AppStateInit, but models are loaded from `folders` by the
    // `loaded` switches while `enabled` sets use_sscd and use_dino on their own, so a model can be
    // loaded yet switched off.
    AppStateInit init;
    init.data_dir = data_dir();
    init.default_library_dir = data_dir();
    init.model_dirs = folders;
    init.library_paths = library_paths_as_found(data_dir());
    init.models = load_models(folders, loaded);
    init.use_sscd = enabled.use_sscd;
    init.use_dino = enabled.use_dino;
    return std::make_shared<AppState>(std::move(init));
  }
};

TEST_F(ModelStatusTest, StandInModelsLoadedOnTheCpu) {
  auto state = state_over({stand_in_models_folder()}, {true, true}, {true, true});
  const ModelStatus status = model_status(*state);
  // Comparing the dumped text of ordered JSON checks the order of the keys as well as each value.
  EXPECT_EQ(model_status_json(status).dump(),
            nlohmann::ordered_json({{"sscd", true},
                                    {"dinohash", true},
                                    {"sscdProvider", "CPU"},
                                    {"dinoProvider", "CPU"},
                                    {"sscdEnabled", true},
                                    {"dinoEnabled", true},
                                    {"sscdAvailable", true},
                                    {"dinoAvailable", true},
                                    {"dir", stand_in_models_folder().string()},
                                    {"problems", nlohmann::ordered_json::array()},
                                    {"standIn", true}})
                .dump());
}

TEST_F(ModelStatusTest, DinoHashNeedsItsSwitchWhileItsProviderIsNamedWheneverLoaded) {
  // Both models are loaded but both switches are off, which separates what each status field
  // follows.
  auto state = state_over({stand_in_models_folder()}, {true, true}, {false, false});
  const ModelStatus status = model_status(*state);
  EXPECT_TRUE(status.sscd) << "sscd does not look at its switch";
  EXPECT_FALSE(status.sscdEnabled);
  EXPECT_FALSE(status.dinohash);
  EXPECT_EQ(status.dinoProvider, "CPU");
}

TEST_F(ModelStatusTest, FilesAreFoundInTheFolderOrItsCoreOrOptionalSubfolderButNotAsFolders) {
  const fs::path models = dir() / "models";
  fs::create_directories(models / "optional");
  fs::copy_file(stand_in_models_folder() / catalog::kSscdModelFile, models / "optional" / catalog::kSscdModelFile);
  fs::create_directories(models / std::string(catalog::kDinoModelFile));
  // The first folder does not exist and adds no problem; nothing is loaded, so the availability
  // fields come only from looking at the disk.
  auto state = state_over({dir() / "missing", models}, {false, false}, {true, false});
  ModelStatus status = model_status(*state);
  EXPECT_TRUE(status.sscdAvailable);
  EXPECT_FALSE(status.dinoAvailable) << "a folder with the model's name is no model";
  EXPECT_FALSE(status.sscd);
  EXPECT_EQ(status.sscdProvider, std::nullopt);
  EXPECT_EQ(status.dir, std::nullopt) << "no model loaded, no folder recorded";
  EXPECT_TRUE(status.problems.empty());
  EXPECT_FALSE(status.standIn);
  // Absent optionals become JSON null, while an empty problem list stays an empty array rather
  // than null.
  const auto json = model_status_json(status);
  EXPECT_TRUE(json["dir"].is_null());
  EXPECT_TRUE(json["sscdProvider"].is_null());
  EXPECT_EQ(json["problems"], nlohmann::ordered_json::array());

  // Checked on disk at every call.
  fs::remove(models / "optional" / catalog::kSscdModelFile);
  // Removing the file after the state was built flips sscdAvailable, so availability is not kept
  // in the AppState.
  EXPECT_FALSE(model_status(*state).sscdAvailable);
}

TEST_F(ModelStatusTest, AFileThatIsNoModelIsAProblem) {
  const fs::path models = dir() / "models";
  fs::create_directories(models);
  // A file with the sscd model's name whose contents are plain text rather than a model.
  testing::write_text(models / std::string(catalog::kSscdModelFile), "not an onnx graph");
  // Only sscd is loaded and switched on, so this one unreadable file yields exactly one non-empty
  // problem message, while sscd stays unloaded and still counts as available on disk.
  auto state = state_over({models}, {true, false}, {true, false});
  const ModelStatus status = model_status(*state);
  EXPECT_FALSE(status.sscd);
  EXPECT_TRUE(status.sscdAvailable);
  ASSERT_EQ(status.problems.size(), 1u);
  EXPECT_FALSE(status.problems[0].empty());
}

}  // namespace
}  // namespace morvane::desktop
