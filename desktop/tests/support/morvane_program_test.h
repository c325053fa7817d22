// A real `morvane --no-window --data-dir D` started by a test and called over
// its bridge as the page calls it, with the databases of D read back through
// the sqlite3 shell. The environment is the fake desktop's (its xdg-open,
// no session bus), no library chosen by MORVANE_DATA_DIR, and the models
// built beside the tests unless a test names another folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/page_reply.h"
#include "library/library_fixture.h"
#include "morvane/base/files/file_util.h"
#include "support/fake_desktop.h"
#include "support/running_morvane.h"

namespace morvane::desktop::testing {

class MorvaneProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("morvane-program");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    root_ = std::filesystem::canonical(tmp_->path());
    data_ = root_ / "data";
    desktop_.emplace(root_ / "desktop");
    desktop_->env().set("MORVANE_DATA_DIR", std::nullopt);
    desktop_->env().set("MORVANE_MODELS_DIR", std::string(MORVANE_MODELS_BUILD_DIR));
  }
  void TearDown() override {
    if (!running_) return;
    call("quit_app");
    EXPECT_EQ(running_->child().wait(), 0u);
  }

  // Starts the program on data_; it is set up once a command answers.
  void start(const std::vector<std::string>& extra_arguments = {}) {
    std::vector<std::string> arguments = {"--no-window", "--data-dir", data_.native()};
    arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
    running_ = RunningMorvane::start(arguments);
    ASSERT_TRUE(running_ && running_->page()) << (running_ ? running_->first_line() : "no program");
    ASSERT_EQ(call("get_settings").status, 200);
  }

  PageReply call(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                 std::chrono::milliseconds patience = std::chrono::seconds(120)) {
    const auto& page = *running_->page();
    const auto answer = http(page.port, page.call(name, args.dump()), patience);
    return {answer.status, answer.body};
  }
  nlohmann::json value(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const PageReply reply = call(name, args);
    EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  // The same, keeping the order of an object's keys.
  nlohmann::ordered_json ordered_value(const std::string& name,
                                       const nlohmann::json& args = nlohmann::json::object()) {
    const PageReply reply = call(name, args);
    EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
    return nlohmann::ordered_json::parse(reply.body, nullptr, false);
  }
  std::string library_sql(const std::string& sql) { return sqlite3_shell(data_ / "library.sqlite", sql); }
  std::string registry_sql(const std::string& sql) { return sqlite3_shell(data_ / "controller.sqlite", sql); }

  std::optional<base::TempDir> tmp_;
  std::filesystem::path root_;
  std::filesystem::path data_;
  std::optional<test_support::FakeDesktop> desktop_;
  std::optional<RunningMorvane> running_;
};

}  // namespace morvane::desktop::testing
