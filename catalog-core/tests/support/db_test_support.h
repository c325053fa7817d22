// Shared by the database tests: a private temporary folder per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "morvane/base/files/file_util.h"

namespace morvane::catalog::testing {

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-db-test");
    ASSERT_TRUE(made) << made.error();
    dir_.emplace(std::move(*made));
  }
  const std::filesystem::path& dir() const { return dir_->path(); }

 private:
  std::optional<base::TempDir> dir_;
};

}  // namespace morvane::catalog::testing
