// What the serve sequence's tests share: ports held as another program
// would hold them, and the agent's events read back in order.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/agent/events/event_log.h"

namespace morvane::agent::testing {

// A listener another program holds on `host`:`port` (port 0: any free one).
class HeldPort {
 public:
  explicit HeldPort(const char* host = "127.0.0.1", std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &in.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t length = sizeof in;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length);
    port_ = ntohs(in.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() { return HeldPort().port(); }

// The data folder's events, oldest first.
inline std::vector<nlohmann::json> agent_events(const std::filesystem::path& data_dir) {
  std::vector<nlohmann::json> out;
  for (const auto& line : read_event_log_lines(data_dir)) out.insert(out.begin(), nlohmann::json::parse(line));
  return out;
}

inline std::vector<std::string> agent_event_names(const std::filesystem::path& data_dir) {
  std::vector<std::string> out;
  for (const auto& event : agent_events(data_dir)) out.push_back(event["event"].get<std::string>());
  return out;
}

}  // namespace morvane::agent::testing
