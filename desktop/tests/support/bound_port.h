// A TCP port of a loopback address that is taken but refuses connections
// until the test calls listen(): a stand-in for an agent that has not
// started yet, with no race for the port in between.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "morvane/base/files/unique_fd.h"

namespace morvane::desktop::testing {

struct BoundPort {
  explicit BoundPort(const char* host = "127.0.0.1") {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &in.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    socklen_t length = sizeof in;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &length);
    port = ntohs(in.sin_port);
  }
  void listen() const { ASSERT_EQ(::listen(fd.get(), 4), 0); }
  // Whether a connection waits to be accepted.
  bool connection_waiting() const {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  base::UniqueFd fd;
  std::uint16_t port = 0;
};

}  // namespace morvane::desktop::testing
