// What the application state's tests share: a private data folder that is
// also the default library, libraries prepared on disk, the stand-in models
// of the build, and an AppState built the way the set-up hook builds it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "library/library_fixture.h"
#include "morvane/desktop/program/desktop_setup.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop::testing {

inline std::filesystem::path stand_in_models_folder() { return MORVANE_MODELS_BUILD_DIR; }

class AppStateTest : public LibraryTest {
 protected:
  std::filesystem::path data_dir() const { return dir() / "data"; }

  // A library prepared as the set-up hook prepares one.
  LibraryPaths library_at(const std::filesystem::path& folder) {
    auto prepared = prepare_library(folder);
    EXPECT_TRUE(prepared) << prepared.error().to_string();
    return prepared.value_or(LibraryPaths{});
  }

  struct Options {
    bool locked_by_env = false;
    std::optional<std::filesystem::path> fallback_from;
    std::optional<std::filesystem::path> current;  // the default library when absent
    std::map<std::string, std::string, std::less<>> env;
  };

  std::shared_ptr<AppState> make_state(const Options& options) {
    const LibraryPaths current = library_at(options.current.value_or(data_dir()));
    std::vector<std::filesystem::path> model_dirs{stand_in_models_folder()};
    return std::make_shared<AppState>(AppStateInit{
        .data_dir = data_dir(),
        .default_library_dir = data_dir(),
        .model_dirs = model_dirs,
        .fallback_from = options.fallback_from,
        .exiftool = std::nullopt,
        .media_pool = nullptr,
        .locked_by_env = options.locked_by_env,
        .library_paths = current,
        .models = load_models(model_dirs, ModelSwitches{true, false}),
        .use_sscd = true,
        .use_dino = false,
        .env = base::fixed_env(options.env),
    });
  }
  std::shared_ptr<AppState> make_state() { return make_state(Options{}); }
};

}  // namespace morvane::desktop::testing
