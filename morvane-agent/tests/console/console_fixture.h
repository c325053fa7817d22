// A set-up agent on a fresh store, and its console, for the console's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "morvane/agent/console/management_console.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/base/executor/executor.h"
#include "support/agent_fixture.h"

namespace morvane::agent::testing {

class ConsoleStoreTest : public AgentStateTest {
 protected:
  void SetUp() override {
    AgentStateTest::SetUp();
    open_state();
    auto config = init_agent_identity(store(), "console test agent", "127.0.0.1:7443");
    ASSERT_TRUE(config) << config.error().full_text();
    agent_id_ = config->id;
  }

  std::filesystem::path make_folder(const std::string& name) {
    const auto path = tmp() / name;
    std::filesystem::create_directories(path);
    return path;
  }
  std::filesystem::path make_file(const std::string& name) {
    const auto path = tmp() / name;
    std::ofstream(path) << "x";
    return path;
  }

  // The console on this store, as the serve sequence starts it.
  void start_console() {
    if (!scanner_) {
      auto scanner = open_scanner(store(), executor_);
      ASSERT_TRUE(scanner) << scanner.error().full_text();
      scanner_.emplace(std::move(*scanner));
    }
    auto started = start_management_console(store(), *scanner_, {});
    ASSERT_TRUE(started) << started.error().full_text();
    console_ = std::move(*started);
  }

  std::string agent_id_;
  // Declared in the order they start; the console goes first.
  base::Executor executor_;
  std::optional<Scanner> scanner_;
  std::unique_ptr<ManagementConsole> console_;
};

}  // namespace morvane::agent::testing
