// The two programs as `./dev run` starts them: the agent and the desktop on
// one fresh data folder, the desktop told where the agent's folder is only
// through MORVANE_AGENT_DATA_DIR. The desktop finds the agent program beside
// itself, its console address, and the agent's controller.sock.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane/base/files/file_util.h"
#include "morvane/desktop/local_agent/management_console.h"
#include "morvane/desktop/local_link/local_link.h"
#include "support/fake_desktop.h"
#include "support/running_agent.h"
#include "support/running_morvane.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

TEST(LocalAgentProgramsTest, DesktopStartedBesideTheAgentReportsItAndReachesItsSocket) {
  auto made = base::TempDir::create("local-agent-programs");
  ASSERT_TRUE(made) << made.error();
  const fs::path root = made->path();
  const fs::path agent_dir = root / "agent";
  test_support::ScopedEnv env;
  env.set("MORVANE_AGENT_DATA_DIR", agent_dir.string());
  env.set("MORVANE_AGENT_SOCKET", std::nullopt);
  env.set("MORVANE_AGENT_BIN", std::nullopt);
  env.set("XDG_CONFIG_HOME", (root / "config").string());
  env.set("XDG_DATA_HOME", (root / "share").string());

  testing::RunningAgent agent(agent_dir);
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  auto desktop = testing::RunningMorvane::start({"--no-window", "--data-dir", (root / "desktop").string()});
  ASSERT_TRUE(desktop);
  ASSERT_TRUE(desktop->page()) << desktop->first_line();

  const auto url = management_console_url(agent_dir);
  ASSERT_TRUE(url) << "the agent published no console address";
  ASSERT_NE(url->find('?'), std::string::npos) << *url;
  const auto status = desktop->page()->invoke("local_agent_status");
  ASSERT_EQ(status.status, 200) << status.body;
  nlohmann::ordered_json expected;
  expected["available"] = true;
  expected["problem"] = nullptr;
  expected["agentId"] = nullptr;
  expected["managementAddress"] = url->substr(0, url->find('?'));
  EXPECT_EQ(status.body, expected.dump());

  // The same environment leads the local link to this agent's socket.
  const auto folders = local_call("folders", {}, nlohmann::json::object());
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(local_socket_paths().front(), agent_dir / "controller.sock");

  desktop->child().kill_group(SIGTERM);
  EXPECT_EQ(desktop->child().wait(), 0u);
}

}  // namespace
}  // namespace morvane::desktop
