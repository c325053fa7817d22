/*
 * Checks the Notify control method and the parser that pulls a bare IP from a gRPC peer string.
 * notify_body runs the gate first. A call it admits is logged as peer_notified, hands any
 * endpoints and the caller's observed IP to the peer tasks' address check, and signals
 * mesh_wakeup. A refused call does none of these. The last test goes through AgentControl::notify,
 * which takes the observed IP from the call's peer string.
 */
#include "morvane/agent/control/peer_notices.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "control/paired_console_fixture.h"
#include "control/peer_tasks_recorder.h"
#include "morvane/agent/control/agent_control.h"
#include "morvane/base/time/clock.h"
#include "morvane/protocol/transport/clock_check.h"

namespace morvane::agent {
namespace {

using namespace std::chrono_literals;
namespace pb = protocol::pb;

// Percent-encoded brackets are decoded, a zone suffix is dropped, and IPv6 comes back in
// compressed lowercase. Host names, a missing port, unbracketed IPv6, other transports and an
// empty string give none.
TEST(PeerIpAddress, TheAddressWithoutPortOrNoneForOtherTransports) {
  const struct {
    std::string_view peer;
    std::optional<std::string> ip;
  } cases[] = {
      {"ipv4:127.0.0.1:50432", "127.0.0.1"},
      {"ipv4:10.1.2.3:7443", "10.1.2.3"},
      {"ipv6:[::1]:50432", "::1"},
      {"ipv6:%5B::ffff:10.0.0.1%5D:7443", "::ffff:10.0.0.1"},
      {"ipv6:%5Bfe80::1%25eth0%5D:7443", "fe80::1"},
      {"ipv6:[2001:DB8:0:0::1]:1", "2001:db8::1"},
      {"unix:/run/morvane.sock", std::nullopt},
      {"ipv4:host.lan:7443", std::nullopt},
      {"ipv4:127.0.0.1", std::nullopt},
      {"ipv6:::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_ip_address(c.peer), c.ip) << c.peer;
}

class PeerNoticesTest : public testing::PairedConsoleTest {
 protected:
  pb::NotifyRequest notice(std::string reason, std::vector<std::string> endpoints) {
    pb::NotifyRequest request = from_desk<pb::NotifyRequest>();
    request.set_reason(std::move(reason));
    for (auto& endpoint : endpoints) request.add_endpoints(std::move(endpoint));
    return request;
  }
  // Polls with a zero timeout. The paired checks show that one wait takes the wake, so the next
  // call reads false.
  bool woken() { return store().shared->mesh_wakeup.wait_for(0ms); }

  testing::RecordingPeerTasks tasks_;
};

TEST_F(PeerNoticesTest, ANoticeIsLoggedChecksTheAddressesGivenAndWakesMeshSync) {
  // The caller's observed IP is handed in as 10.0.0.9. The endpoints reach the check as given,
  // host name included.
  auto answered = notify_body(service(), desk_call(), "10.0.0.9", tasks_,
                              notice("scan completed", {"10.0.0.9:7443", "peer.lan:7443"}));
  ASSERT_TRUE(answered) << answered.error().error_message();
  ASSERT_EQ(answered->metadata.size(), 1u);
  EXPECT_EQ(answered->metadata[0].first, protocol::kClockHeader);
  EXPECT_EQ(answered->metadata[0].second, std::to_string(base::unix_ms_of(wall_)));

  const auto logged = events_named("peer_notified");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["level"], "info");
  EXPECT_EQ(logged[0]["fields"], nlohmann::json({{"console_id", "desk"}, {"reason", "scan completed"}}));
  const auto checks = tasks_.address_checks();
  ASSERT_EQ(checks.size(), 1u);
  // The check is keyed by the console id from the request.
  EXPECT_EQ(checks[0].agent_id, "desk");
  EXPECT_EQ(checks[0].endpoints, (std::vector<std::string>{"10.0.0.9:7443", "peer.lan:7443"}));
  EXPECT_EQ(checks[0].observed_ip, "10.0.0.9");
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());
}

TEST_F(PeerNoticesTest, ANoticeWithoutEndpointsStartsNoCheckButStillWakes) {
  // These calls pass no observed IP and no endpoints.
  ASSERT_TRUE(notify_body(service(), desk_call(), std::nullopt, tasks_, notice("", {})));
  ASSERT_TRUE(notify_body(service(), desk_call(), std::nullopt, tasks_, notice("", {})));
  EXPECT_TRUE(tasks_.address_checks().empty());
  const auto logged = events_named("peer_notified");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["fields"]["reason"], "");
  // Two notices before the loop waits count as one wake-up.
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());
}

TEST_F(PeerNoticesTest, ANoticeTheGateRefusesLeavesNoTrace) {
  const struct {
    const char* name;
    std::function<void(pb::NotifyRequest&, GateCall&)> spoil;
    grpc::StatusCode code;
  } cases[] = {
      {"another protocol", [](pb::NotifyRequest& r, GateCall&) { r.set_protocol(5); }, grpc::FAILED_PRECONDITION},
      {"a malformed clock", [](pb::NotifyRequest&, GateCall& c) { c.clock_header = "1\t"; }, grpc::INVALID_ARGUMENT},
      {"no certificate", [](pb::NotifyRequest&, GateCall& c) { c.client_certificate.reset(); },
       grpc::UNAUTHENTICATED},
      {"another console's id", [](pb::NotifyRequest& r, GateCall&) { r.set_console_id("other"); },
       grpc::PERMISSION_DENIED},
  };
  for (const auto& c : cases) {
    pb::NotifyRequest request = notice("scan completed", {"10.0.0.9:7443"});
    // Each round gets a fresh request and call, so each case spoils exactly one thing.
    GateCall call = desk_call();
    c.spoil(request, call);
    auto refused = notify_body(service(), call, "10.0.0.9", tasks_, request);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().error_code(), c.code) << c.name;
  }
  // The four refusals left no log, no check and no wake.
  EXPECT_TRUE(events_named("peer_notified").empty());
  EXPECT_TRUE(tasks_.address_checks().empty());
  EXPECT_FALSE(woken());
}

TEST_F(PeerNoticesTest, TheServiceHandsTheCallersAddressToTheCheck) {
  AgentControl control(service());
  auto tasks = std::make_shared<testing::RecordingPeerTasks>();
  control.set_peer_tasks(tasks);
  protocol::CallContext call;
  call.method = "Notify";
  // The peer is percent-encoded IPv6, and the check is expected to receive the address without
  // brackets or port.
  call.peer = "ipv6:%5B::1%5D:50432";
  const std::string der(desk_.certificate_der.begin(), desk_.certificate_der.end());
  call.client_certificate_der = der;
  ASSERT_TRUE(control.notify(call, notice("scan completed", {"[::1]:7443"})));
  const auto checks = tasks->address_checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].observed_ip, "::1");
}

}  // namespace
}  // namespace morvane::agent
