/*
 * Tests how the desktop checks the endpoint an agent reports. Only a literal IPv4 address or a
 * bracketed IPv6 address with a decimal port is accepted. The probe retries the connection until a
 * listener appears or its time limit passes. BoundPort holds a port on a loopback address and can
 * start listening later, which lets a test delay the listener or never start it.
 */
#include "morvane/desktop/local_agent/endpoint_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/bound_port.h"

namespace morvane::desktop {
namespace {

using namespace std::chrono_literals;

using testing::BoundPort;

// Each attempt may take 100 ms, with a 20 ms pause between attempts, and the probe gives up after
// 300 ms in all.
constexpr ProbeLimits kShortLimits{.attempt = 100ms, .pause = 20ms, .give_up = 300ms};

TEST(LocalAgentEndpointProbeTest, OnlyIpSocketAddressesAreEndpoints) {
  struct Case {
    std::string endpoint;
    bool accepted;
  };
  // Refused examples: host names, a missing or empty port, 65536, a signed or non-digit port,
  // unbracketed or zoned IPv6, IPv4 in brackets, short forms like 127.1, surrounding spaces and a
  // URL scheme.
  const Case cases[] = {
      {"127.0.0.1:7443", true},  {"127.0.0.2:1", true},       {"[::1]:7443", true},       {"[fe80::1]:80", true},
      {"0.0.0.0:0", true},       {"10.0.0.1:65535", true},    {"localhost:7443", false},  {"agent.lan:7443", false},
      {"127.0.0.1", false},      {"127.0.0.1:", false},       {"127.0.0.1:65536", false}, {"127.0.0.1:+80", false},
      {"127.0.0.1:8x", false},   {"::1:7443", false},         {"[::1]", false},           {"[127.0.0.1]:80", false},
      {"127.1:80", false},       {" 127.0.0.1:80", false},    {"127.0.0.1:80 ", false},   {"[::1%lo]:80", false},
      {"", false},               {"https://127.0.0.1:80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(parse_endpoint_address(c.endpoint).has_value(), c.accepted);
  }
  const auto v6 = parse_endpoint_address("[::1]:7443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address.ss_family, AF_INET6);
  // The port is held in network byte order inside sockaddr_in6, hence ntohs.
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6&>(v6->address).sin6_port), 7443);
}

// The listener starts only after 400 ms, past several short attempts. Success shows the probe kept
// retrying within the 60 s limit and left a connection waiting.
TEST(LocalAgentEndpointProbeTest, WaitsForAListenerThatStartsLate) {
  BoundPort agent("127.0.0.2");
  std::thread late([&] {
    std::this_thread::sleep_for(400ms);
    agent.listen();
  });
  const auto probed = probe_agent_endpoint("127.0.0.2:" + std::to_string(agent.port), "/agent",
                                           {.attempt = 100ms, .pause = 20ms, .give_up = 60s});
  late.join();
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_TRUE(agent.connection_waiting());
}

// A host name fails parsing before any connection is tried, so no connection waits even though a
// listener exists.
TEST(LocalAgentEndpointProbeTest, HostNamesAreRefusedWithoutAConnection) {
  BoundPort agent("127.0.0.1");
  agent.listen();
  const std::string endpoint = "localhost:" + std::to_string(agent.port);
  const auto probed = probe_agent_endpoint(endpoint, "/agent", kShortLimits);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), "the agent reported an invalid endpoint " + endpoint);
  EXPECT_FALSE(agent.connection_waiting());
}

// With no listener, the error after give_up names the logs folder inside the folder passed to the
// probe.
TEST(LocalAgentEndpointProbeTest, GivesUpWithTheLogFolderOnceTheLimitHasPassed) {
  BoundPort agent("127.0.0.1");  // never listens
  const auto probed =
      probe_agent_endpoint("127.0.0.1:" + std::to_string(agent.port), "/home/u/.local/share/morvane-agent", kShortLimits);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), "the agent did not start; see its log in /home/u/.local/share/morvane-agent/logs");
}

}  // namespace
}  // namespace morvane::desktop
