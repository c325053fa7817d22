// What the pairing and refresh tests share: an application state on the
// registry fixture's data folder, pairing options with the fixture's clocks
// and a fixed host name, and a look at the key files and requests on disk.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "agents/agent_registry_fixture.h"
#include "morvane/desktop/agents/agent_key_file.h"
#include "morvane/desktop/agents/agent_pairing.h"
#include "morvane/desktop/state/app_state.h"
#include "support/running_agent.h"

namespace morvane::desktop::testing {

class PairingTest : public AgentRegistryTest {
 protected:
  void SetUp() override {
    AgentRegistryTest::SetUp();
    state_ = std::make_unique<AppState>(AppStateInit{.data_dir = data()});
  }

  AppState& state() { return *state_; }
  PairingOptions options(std::string host = "studio.local") {
    return PairingOptions{.clocks = {wall, steady}, .host_name = [host] { return std::optional<std::string>(host); }};
  }

  // The file names in agent-credentials.
  std::set<std::string> key_files() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data() / kAgentCredentialsFolder, ec)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // What `openssl <args>` prints on its standard output.
  static std::string openssl(std::vector<std::string> args) { return run_tool("openssl", std::move(args)).out; }

 private:
  std::unique_ptr<AppState> state_;
};

}  // namespace morvane::desktop::testing
