// The real agent program behind a wrapper that stands in for the user's
// service manager: `service install --user --restart` (re)starts
// `morvane-agent --data-dir D run` in the background on a fixed loopback
// port, `service uninstall --user` stops it, both exit 0; every other run
// goes to the real program. Each run's words are kept for the test, and a
// service command can be made to fail with a message.
//
// While the object lives, this process (and every program it starts) takes
// the wrapper as its agent program and `agent_dir` as the user's agent data
// folder, with configuration and data homes inside `dir`; the agent left
// running is stopped and the environment restored when it goes away.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "fake_desktop.h"
#include "morvane/base/files/file_util.h"
#include "running_agent.h"
#include "wait_helpers.h"

namespace morvane::desktop::testing {

class ServiceStandIn {
 public:
  ServiceStandIn(const std::filesystem::path& dir, const std::filesystem::path& agent_dir)
      : dir_(dir), agent_dir_(agent_dir) {
    std::filesystem::create_directories(dir_);
    const std::string state = dir_.string();
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$*\" >> '" + state + "/calls'\n"
        "if [ \"$3\" = service ]; then\n"
        "  if [ -f '" + state + "/fail-'\"$4\" ]; then echo \"error: $(cat '" + state + "/fail-'\"$4\")\" >&2; exit 1; fi\n"
        "  if [ -f '" + state + "/pid' ]; then\n"
        "    pid=$(cat '" + state + "/pid'); kill \"$pid\" 2>/dev/null\n"
        "    while [ -e /proc/$pid ] && [ \"$(awk '{print $3}' /proc/$pid/stat 2>/dev/null)\" != Z ]; do sleep 0.05; done\n"
        "    rm -f '" + state + "/pid'\n"
        "  fi\n"
        "  if [ \"$4\" = install ]; then\n"
        "    setsid '" MORVANE_AGENT_PROGRAM "' --data-dir \"$2\" run --listen 127.0.0.1:" +
        std::to_string(free_loopback_port()) + " >> '" + state + "/agent.log' 2>&1 < /dev/null &\n"
        "    echo $! > '" + state + "/pid'\n"
        "  fi\n"
        "  exit 0\n"
        "fi\n"
        "exec '" MORVANE_AGENT_PROGRAM "' \"$@\"\n";
    EXPECT_TRUE(base::atomic_write_file(program(), script, 0755));
    env_.set("MORVANE_AGENT_BIN", program().string());
    env_.set("MORVANE_AGENT_DATA_DIR", agent_dir_.string());
    env_.set("MORVANE_AGENT_SOCKET", std::nullopt);
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "share").string());
  }
  ~ServiceStandIn() {
    if (const auto pid = base::read_file(dir_ / "pid")) {
      const pid_t agent = std::stoi(*pid);
      ::kill(agent, SIGTERM);
      if (!test_support::process_gone(agent, std::chrono::seconds(60))) ::kill(agent, SIGKILL);
    }
  }
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  std::filesystem::path program() const { return dir_ / "morvane-agent"; }
  test_support::ScopedEnv& env() { return env_; }

  // `service <words>` ("install", "uninstall") fails with "error: <message>".
  void fail(const std::string& words, const std::string& message) const {
    EXPECT_TRUE(base::atomic_write_file(dir_ / ("fail-" + words), message));
  }

  // The runs since the last look, one a line: the words after the data
  // folder, or the whole run in <> when it did not begin with the data folder.
  std::string calls() const {
    const auto text = base::read_file(dir_ / "calls").value_or("");
    std::filesystem::remove(dir_ / "calls");
    const std::string prefix = "--data-dir " + agent_dir_.string() + " ";
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      out += (line.starts_with(prefix) ? line.substr(prefix.size()) : "<" + line + ">") + "\n";
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path agent_dir_;
  test_support::ScopedEnv env_;
};

}  // namespace morvane::desktop::testing
