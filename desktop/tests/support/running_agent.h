// A real `morvane-agent run` on a temporary data folder and a free loopback
// port, and what a console needs to pair with it: `local-setup`'s endpoint,
// fingerprint and pair code, and a P-256 key with a certificate request made
// by `openssl req`.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"
#include "child_output.h"
#include "wait_helpers.h"

namespace morvane::desktop::testing {

// A loopback port that was free a moment ago.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  ::close(fd);
  return ntohs(in.sin_port);
}

// Runs a program to its end (two minutes at most) and answers its output.
inline base::ProcessRun run_tool(const std::string& program, std::vector<std::string> args) {
  auto run = base::run_process({program, std::move(args)}, std::nullopt,
                               {.time_limit = std::chrono::seconds(120), .should_stop = {},
                                .poll_interval = std::chrono::milliseconds(20)});
  EXPECT_TRUE(run) << (run ? "" : run.error().message);
  return run ? *run : base::ProcessRun{};
}

struct LocalSetup {
  std::string agent_id;
  std::string endpoint;
  std::string fingerprint;
  std::string pair_code;
};

class RunningAgent {
 public:
  // `prefix` runs the agent through another program (faketime); `port` 0
  // takes a free one, another restarts an agent where it listened before.
  explicit RunningAgent(const std::filesystem::path& data_dir, std::vector<std::string> prefix = {},
                        std::uint16_t port = 0)
      : data_dir_(data_dir), port_(port != 0 ? port : free_loopback_port()) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {MORVANE_AGENT_PROGRAM, "--data-dir", data_dir.string(), "run", "--listen",
                             "127.0.0.1:" + std::to_string(port_)});
    const std::string program = argv.front();
    argv.erase(argv.begin());
    auto spawned = base::ChildProcess::spawn({program, argv}, base::StdinMode::Null);
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error().message);
    if (spawned) child_.emplace(std::move(*spawned));
  }

  // Serving once the start-up lines are out (the listener binds right after).
  bool wait_serving() {
    return child_ && test_support::eventually(
                         [&] { return out().find("management console: ") != std::string::npos; },
                         std::chrono::seconds(120));
  }

  std::uint16_t port() const { return port_; }

  std::string out() {
    drain();
    return output_.out();
  }
  std::string err() {
    drain();
    return output_.err();
  }

  // `morvane-agent local-setup` from another process.
  std::optional<LocalSetup> local_setup() {
    const auto run = run_tool(MORVANE_AGENT_PROGRAM, {"--data-dir", data_dir_.string(), "local-setup"});
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    const auto answer = nlohmann::json::parse(run.out, nullptr, false);
    if (!answer.is_object()) {
      ADD_FAILURE() << "local-setup printed: " << run.out << run.err;
      return std::nullopt;
    }
    return LocalSetup{answer.value("agentId", ""), answer.value("endpoint", ""), answer.value("fingerprint", ""),
                      answer.value("pairCode", "")};
  }

 private:
  void drain() {
    if (child_) output_.drain(*child_);
  }

  std::filesystem::path data_dir_;
  std::uint16_t port_;
  std::optional<base::ChildProcess> child_;
  test_support::ChildOutput output_;
};

// A new P-256 key (PKCS#8 PEM) and a certificate request for
// "console-<id>" (subject and DNS name), made by the openssl command.
struct ConsoleRequest {
  std::filesystem::path key_path;
  std::string csr_pem;
};

inline ConsoleRequest make_console_request(const std::filesystem::path& dir, const std::string& console_id) {
  const auto key = dir / (console_id + ".key.pem");
  const auto csr = dir / (console_id + ".csr.pem");
  const std::string name = "console-" + console_id;
  const auto run = run_tool("openssl", {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                        "-nodes", "-keyout", key.string(), "-subj", "/CN=" + name, "-addext",
                                        "subjectAltName=DNS:" + name, "-out", csr.string()});
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  return ConsoleRequest{key, base::read_file(csr).value_or("")};
}

}  // namespace morvane::desktop::testing
