// Local set-up: the endpoint answered for each kind of listen address, that
// a real connection reaches it, and the answer on a real store.
#include "morvane/agent/console/local_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console_fixture.h"
#include "morvane/agent/consoles/consoles.h"
#include "morvane/base/files/unique_fd.h"
#include "support/catalog_rows.h"

namespace morvane::agent {
namespace {

TEST(LoopbackEndpoint, AnswersTheAddressThatLoopbackReachesOrRefuses) {
  struct Case {
    std::string listen;
    bool wildcard_takes_ipv4;
    std::string answer;  // the endpoint, or the refusal's whole text
    bool refused;
  };
  // Longhand IPv6 loopback comes back in short form, while a v4-mapped loopback, a link-local
  // address or a private-network address is refused; a host name, a missing port or a port above
  // 65535 fails as syntax.
  const std::vector<Case> cases = {
      {"0.0.0.0:7443", false, "127.0.0.1:7443", false},
      {"127.0.0.1:7443", false, "127.0.0.1:7443", false},
      {"127.0.0.2:7443", false, "127.0.0.2:7443", false},
      {"127.255.0.9:1", true, "127.255.0.9:1", false},
      {"[::1]:7443", true, "[::1]:7443", false},
      {"[0:0:0:0:0:0:0:1]:7443", true, "[::1]:7443", false},
      {"[::]:9000", true, "127.0.0.1:9000", false},
      {"[::]:9000", false, "[::1]:9000", false},
      {"192.168.1.20:7443", true,
       "the local agent listens on 192.168.1.20:7443, which this computer cannot reach over loopback", true},
      {"[::ffff:127.0.0.1]:7443", true,
       "the local agent listens on [::ffff:127.0.0.1]:7443, which this computer cannot reach over loopback", true},
      {"[fe80::1]:7443", true,
       "the local agent listens on [fe80::1]:7443, which this computer cannot reach over loopback", true},
      {"localhost:7443", true, "invalid listen address localhost:7443: invalid socket address syntax", true},
      {"127.0.0.1:70000", true, "invalid listen address 127.0.0.1:70000: invalid socket address syntax", true},
      {"127.0.0.1", true, "invalid listen address 127.0.0.1: invalid socket address syntax", true},
      {"::1:7443", true, "invalid listen address ::1:7443: invalid socket address syntax", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto endpoint = loopback_endpoint(c.listen, c.wildcard_takes_ipv4);
    if (c.refused) {
      ASSERT_FALSE(endpoint);
      // full_text is the whole cause chain, so refusal texts are compared exactly.
      EXPECT_EQ(endpoint.error().full_text(), c.answer);
    } else {
      ASSERT_TRUE(endpoint) << endpoint.error().full_text();
      EXPECT_EQ(*endpoint, c.answer);
    }
  }
}

// A listener on `host` (numeric) with a port the system picks; its listen
// text; nothing when the address family has no such address here.
struct Listener {
  // The listening socket; it must stay open while reaches connects to it.
  base::UniqueFd fd;
  std::string listen;
};

std::optional<Listener> listen_on(const std::string& host) {
  // Any colon in a bare numeric host means IPv6, so "::" and "::1" pick AF_INET6.
  const bool v6 = host.find(':') != std::string::npos;
  base::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  // The zeroed storage leaves the port at 0, which lets the system choose a free one at bind.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &address->sin6_addr);
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &address->sin_addr);
    length = sizeof *address;
  }
  // Binding fails when the address does not exist on this machine, such as ::1 without IPv6
  // loopback, and that is reported as nothing.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd.get(), 4) != 0) {
    return std::nullopt;
  }
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length);
  const int port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return Listener{std::move(fd), (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port)};
}

// Connects to "host:port" / "[v6]:port" and sees the listener accept it.
bool reaches(const std::string& endpoint, const Listener& listener) {
  const bool v6 = endpoint.starts_with('[');
  const std::size_t colon = endpoint.rfind(':');
  // For "[::1]:7443" the last colon is at index 5, so substr(1, 3) gives "::1" between the
  // brackets; rfind finds the port's colon even in IPv6 text.
  const std::string host = v6 ? endpoint.substr(1, colon - 2) : endpoint.substr(0, colon);
  const int port = std::stoi(endpoint.substr(colon + 1));
  base::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &address->sin6_addr);
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address->sin_addr);
    length = sizeof *address;
  }
  // A connect to a listening socket completes once the system queues it, before any accept, so
  // this single thread can do both sides.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return false;
  // Accepting on this listener shows the connection arrived here and not at another socket on the
  // same address.
  base::UniqueFd accepted(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return accepted.valid();
}

// Binding ::1 is the probe; without IPv6 loopback the bind fails and nothing is returned.
bool has_ipv6_loopback() { return listen_on("::1").has_value(); }

TEST(LoopbackEndpoint, ARealConnectionReachesTheAnsweredAddress) {
  std::vector<std::string> hosts = {"0.0.0.0", "127.0.0.2"};
  if (has_ipv6_loopback()) {
    hosts.push_back("::1");
    hosts.push_back("::");
  }
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    auto listener = listen_on(host);
    ASSERT_TRUE(listener.has_value());
    // ipv6_wildcard_takes_ipv4 asks the system whether a [::] listener also takes IPv4, so the
    // answer for the "::" host follows this machine's setting.
    auto endpoint = loopback_endpoint(listener->listen, ipv6_wildcard_takes_ipv4());
    ASSERT_TRUE(endpoint) << endpoint.error().full_text();
    EXPECT_TRUE(reaches(*endpoint, *listener)) << *endpoint;
  }
  // The skip comes after the IPv4 hosts were checked, so their results still stand.
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback; the [::1] and [::] listeners were not tried";
}

class LocalSetupTest : public testing::ConsoleStoreTest {};

TEST_F(LocalSetupTest, AnswersIdentityEndpointFingerprintAndAFreshPairCode) {
  // prepare_local_setup reads the saved listen address to compute the endpoint it answers.
  ASSERT_TRUE(save_listen_address(store(), "127.0.0.2:7443"));
  // Called twice to show that each call issues and stores a new pair code.
  auto first = prepare_local_setup(store());
  ASSERT_TRUE(first) << first.error().full_text();
  auto second = prepare_local_setup(store());
  ASSERT_TRUE(second) << second.error().full_text();

  EXPECT_EQ((*first)["agentId"], agent_id_);
  EXPECT_EQ((*first)["name"], "console test agent");
  EXPECT_EQ((*first)["endpoint"], "127.0.0.2:7443");
  auto fingerprint = server_fingerprint(store());
  ASSERT_TRUE(fingerprint) << fingerprint.error().full_text();
  EXPECT_EQ((*first)["fingerprint"], *fingerprint);
  EXPECT_EQ(fingerprint->size(), 64u);
  const std::string code = (*first)["pairCode"];
  EXPECT_EQ(code.size(), 48u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE((*second)["pairCode"], code);
  auto agent = agent_db();
  // One pairing_tokens row per call, so both codes were stored.
  EXPECT_EQ(testing::query_int(agent, "SELECT COUNT(*) FROM pairing_tokens"), 2);
}

TEST_F(LocalSetupTest, AListenerLoopbackCannotReachMakesNoPairCode) {
  ASSERT_TRUE(save_listen_address(store(), "192.168.1.20:7443"));
  auto answer = prepare_local_setup(store());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().full_text(),
            "the local agent listens on 192.168.1.20:7443, which this computer cannot reach over loopback");
  auto agent = agent_db();
  // The refusal comes before any pair code is stored, leaving the table empty.
  EXPECT_EQ(testing::query_int(agent, "SELECT COUNT(*) FROM pairing_tokens"), 0);
}

}  // namespace
}  // namespace morvane::agent
