#include "morvane/agent/program/listen_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "program/serve_fixture.h"

namespace morvane::agent {
namespace {

using testing::free_port;
using testing::HeldPort;

TEST(ListenAddress, ParsesOnlyNumericAddressesWithAPort) {
  struct Case {
    std::string text;
    std::optional<std::string> formatted;  // none: refused
  };
  const Case cases[] = {
      {"0.0.0.0:7443", "0.0.0.0:7443"},
      {"192.168.1.20:65535", "192.168.1.20:65535"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[::1]:9000", "[::1]:9000"},
      {"[::]:7443", "[::]:7443"},
      {"[2001:db8::1]:7443", "[2001:db8::1]:7443"},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
      {"[fe80::1%3]:7443", "[fe80::1%3]:7443"},
      {"localhost:7443", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"0.0.0.0:", std::nullopt},
      {":7443", std::nullopt},
      {"1.2.3:7443", std::nullopt},
      {"1.2.3.4.5:7443", std::nullopt},
      {"256.0.0.1:7443", std::nullopt},
      {"01.2.3.4:7443", std::nullopt},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:+80", std::nullopt},
      {"1.2.3.4:-1", std::nullopt},
      {" 1.2.3.4:80", std::nullopt},
      {"::1:9000", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]9000", std::nullopt},
      {"[fe80::1%eth0]:7443", std::nullopt},
      {"[host]:7443", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_socket_address(c.text);
    if (c.formatted) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(format_socket_address(*parsed), *c.formatted) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), "invalid socket address syntax") << c.text;
    }
  }
}

TEST(ListenAddress, BindAddressFallsBackToLoopbackWhenTheAddressCannotBeOpened) {
  const HeldPort taken_any("0.0.0.0");         // 0.0.0.0:<p> held by another program
  const HeldPort taken_loopback("127.0.0.1");  // 127.0.0.1:<q> held
  const std::uint16_t free = free_port();
  struct Case {
    std::string configured;
    std::string chosen;
  };
  const std::string p = std::to_string(taken_any.port());
  const std::string q = std::to_string(taken_loopback.port());
  const std::string f = std::to_string(free);
  const Case cases[] = {
      // Loopback is kept without a test, even when its port is taken (the
      // server's own bind then fails).
      {"127.0.0.1:" + q, "127.0.0.1:" + q},
      {"127.0.0.5:9000", "127.0.0.5:9000"},
      {"[::1]:" + q, "[::1]:" + q},
      // Free and openable: kept.
      {"0.0.0.0:" + f, "0.0.0.0:" + f},
      // Taken by another program: no port sharing, so the loopback fallback.
      {"0.0.0.0:" + p, "127.0.0.1:" + p},
      // An address no interface holds: IPv4 loopback with the same port.
      {"192.0.2.10:7443", "127.0.0.1:7443"},
      {"[2001:db8::1]:7443", "127.0.0.1:7443"},
      // Not loopback by the rule, so it is test-bound; free, so kept.
      {"[::ffff:127.0.0.1]:" + f, "[::ffff:127.0.0.1]:" + f},
  };
  for (const Case& c : cases) {
    const auto configured = parse_socket_address(c.configured);
    ASSERT_TRUE(configured) << c.configured;
    EXPECT_EQ(format_socket_address(choose_bind_address(*configured)), c.chosen) << c.configured;
  }
}

TEST(ListenAddress, DefaultTextProbesOnlyForAUsersAgentWithoutAValue) {
  const HeldPort taken("0.0.0.0");
  const std::uint16_t free = free_port();

  EXPECT_EQ(default_listen_text(std::string("127.0.0.1:9000"), false, taken.port()), "127.0.0.1:9000");
  EXPECT_EQ(default_listen_text(std::string("127.0.0.1:9000"), true, taken.port()), "127.0.0.1:9000");
  // The machine-wide agent keeps its fixed port even when it is taken now.
  EXPECT_EQ(default_listen_text(std::nullopt, true, taken.port()), "0.0.0.0:7443");
  EXPECT_EQ(default_listen_text(std::nullopt, false, free), "0.0.0.0:" + std::to_string(free));

  // Preferred port taken: the port the system gives instead, which is free.
  const std::string fallback = default_listen_text(std::nullopt, false, taken.port());
  const auto parsed = parse_socket_address(fallback);
  ASSERT_TRUE(parsed) << fallback;
  EXPECT_NE(parsed->port, taken.port());
  EXPECT_NE(parsed->port, 0);
  EXPECT_EQ(format_socket_address(choose_bind_address(*parsed)), fallback);
}

}  // namespace
}  // namespace morvane::agent
