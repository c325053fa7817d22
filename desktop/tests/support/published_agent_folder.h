// A real `morvane-agent` on a temporary data folder that publishes one
// folder (`local-add-folder`), with the desktop's link pointed at its
// controller.sock through MORVANE_AGENT_SOCKET for as long as the object
// lives, and the catalogue source id the agent reports for that folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fake_desktop.h"
#include "morvane/desktop/agent_catalog/folder_reconciliation.h"
#include "morvane/desktop/local_link/local_link.h"
#include "running_agent.h"
#include "wait_helpers.h"

namespace morvane::desktop::testing {

class PublishedAgentFolder {
 public:
  // `folder` is created when missing and published; check ready() after.
  PublishedAgentFolder(const std::filesystem::path& agent_dir, const std::filesystem::path& folder)
      : agent_(agent_dir) {
    std::filesystem::create_directories(folder);
    if (!agent_.wait_serving()) {
      ADD_FAILURE() << "the agent did not start: " << agent_.err();
      return;
    }
    const auto setup = agent_.local_setup();
    if (!setup) return;
    agent_id_ = setup->agent_id;
    const auto added = run_tool(MORVANE_AGENT_PROGRAM,
                                {"--data-dir", agent_dir.string(), "local-add-folder", folder.string()});
    EXPECT_EQ(added.exit_code, 0u) << added.err;
    folder_id_ = added.out;
    if (!folder_id_.empty() && folder_id_.back() == '\n') folder_id_.pop_back();
    env_.set("MORVANE_AGENT_SOCKET", (agent_dir / "controller.sock").string());

    // The folder's catalogue source is there once the agent reports it.
    test_support::eventually(
        [&] {
          auto answer = local_call("folders", {}, nlohmann::json::object());
          if (!answer) return false;
          const auto index = index_agent_folders(*answer);
          const auto found = index.find({agent_id_, folder_id_});
          if (found == index.end()) return false;
          source_id_ = found->second;
          return true;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(source_id_) << "the agent never reported folder " << folder_id_;
  }

  bool ready() const { return source_id_.has_value(); }
  const std::string& agent_id() const { return agent_id_; }
  const std::string& folder_id() const { return folder_id_; }
  std::int64_t source_id() const { return source_id_.value_or(0); }

 private:
  RunningAgent agent_;
  test_support::ScopedEnv env_;
  std::string agent_id_;
  std::string folder_id_;
  std::optional<std::int64_t> source_id_;
};

}  // namespace morvane::desktop::testing
