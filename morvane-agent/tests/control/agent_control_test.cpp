// The agent's bodies behind the real TLS listener, called the way consoles
// call them: the pinned client with the certificate the agent issued.
#include "morvane/agent/control/agent_control.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "control/control_fixture.h"
#include "control/control_listener.h"
#include "morvane/agent/control/console_methods.h"
#include "morvane/base/executor/executor.h"
#include "morvane/base/text/hex.h"
#include "morvane/catalog/database/writer_lock.h"
#include "morvane/protocol/control/control_server.h"
#include "morvane/protocol/messages/codec.h"
#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/transport/generic_call.h"
#include "morvane/protocol/transport/pinned_certificate.h"
#include "wait_helpers.h"

namespace morvane::agent {
namespace {

using namespace std::chrono_literals;
namespace pb = protocol::pb;
using test_support::eventually;

// Seconds in one day; lifetimes and clock moves below are multiples of it, so 7 * kDay is 604800
// seconds.
constexpr std::int64_t kDay = 86'400;

// The agent's bodies plus one test body on GetState: console "park" waits
// there, holding its blocking-pool thread, until released; any other caller
// passes the real gate and is answered with the agent id "gated".
class ParkingControl final : public AgentControl {
 public:
  using AgentControl::AgentControl;

  // A "park" request skips the gate entirely. It counts itself as parked, blocks until release()
  // is called and then answers an empty state. Every other console id goes through run_gated with
  // the real service and call, so refusals and the visit note happen as in the agent. Only the
  // body behind the gate is replaced.
  protocol::BodyResult<pb::AgentState> get_state(const protocol::CallContext& call,
                                                 const pb::StateRequest& request) override {
    if (request.console_id() == "park") {
      std::unique_lock lock(mutex_);
      ++parked_;
      // The predicate covers spurious wakeups. It also lets a park call that arrives after
      // release() return without waiting.
      released_cv_.wait(lock, [&] { return released_; });
      --parked_;
      return pb::AgentState();
    }
    // The lambda ignores the traffic it is handed and answers agent id "gated", so a test can tell
    // that the gate let the call through to this body.
    return run_gated(service(), gate_call(call), request,
                     [](const ConsoleTraffic&) -> protocol::BodyResult<pb::AgentState> {
                       pb::AgentState state;
                       state.set_agent_id("gated");
                       return state;
                     });
  }

  // This is read under the mutex the parked bodies use, so the count stays consistent while
  // threads enter and leave the wait.
  int parked() {
    std::lock_guard lock(mutex_);
    return parked_;
  }
  // The flag is set and waiters are notified under the lock, so no waiter can miss the wakeup. The
  // flag is never cleared, so every later park call returns at once.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  int parked_ = 0;
  bool released_ = false;
};

// Serves a ParkingControl behind the test listener's TLS endpoint. SetUp has to finish before
// channels are made. TearDown releases parked bodies before it stops the listener.
class AgentControlServerTest : public testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // The handshake checks certificate dates against the real clock, so the
    // agent's clock starts at the real time and only moves forward.
    wall_.set(std::chrono::system_clock::now());
    // The control shares the fixture's service, so its bodies see the same store and clock that
    // the test moves.
    control_ = std::make_shared<ParkingControl>(service());
    auto started = listener_.start(*service().tls, control_);
    ASSERT_TRUE(started) << started.error();
  }
  void TearDown() override {
    // Releasing first means no body is still waiting when the listener stops.
    if (control_) control_->release();
    listener_.stop();
  }

  // A null identity gives a channel with no client certificate; the refusal tests use it.
  std::shared_ptr<grpc::Channel> channel(const testing::ConsoleIdentity* identity) {
    return listener_.channel(identity);
  }

  template <class Answer>
  std::expected<Answer, grpc::Status> call(const std::shared_ptr<grpc::Channel>& to, std::string_view method,
                                           const google::protobuf::Message& request) {
    return testing::call_control<Answer>(to, method, request);
  }

  std::expected<pb::PairCode, grpc::Status> pair_code(const std::shared_ptr<grpc::Channel>& to,
                                                      const std::string& console_id) {
    return testing::request_pair_code(to, console_id);
  }

  std::shared_ptr<ParkingControl> control_;
  testing::ControlListener listener_;
};

// The caller has 60 days left. Renewing caps it at 7 days from now, and the fresh certificate
// keeps its own expiry. Both pass until the capped second. After 7 days and 1 second only the
// fresh one passes, and the caller's certificate is refused by the gate with PERMISSION_DENIED.
TEST_F(AgentControlServerTest, RenewedAndCallingCertificatesBothPassUntilTheCallersCappedExpiry) {
  const std::int64_t now = store().now_secs();
  const testing::ConsoleIdentity caller = issue("desk");
  register_console("desk", caller, now + 60 * kDay);
  const auto as_caller = channel(&caller);

  const testing::SigningRequest next = testing::make_signing_request("desk");
  pb::RenewCertificateRequest renew;
  renew.set_console_id("desk");
  renew.set_protocol(protocol::kProtocolVersion);
  renew.set_csr_pem(next.csr_pem);
  auto renewed = call<pb::RenewCertificateResponse>(as_caller, "RenewCertificate", renew);
  ASSERT_TRUE(renewed) << renewed.error().error_message();
  // 60 * kDay is longer than a week, so the cap gives now + 7 * kDay, which is now + 604800.
  EXPECT_EQ(certificate_expiry("desk", caller.der()), now + 7 * kDay);

  // This pairs the new request's private key with the certificate that the renewal returned. The
  // braces leave the DER empty.
  const testing::ConsoleIdentity fresh{
      next.private_key_pem, renewed->client_certificate_pem(), {}, renewed->expires_at()};
  const auto as_fresh = channel(&fresh);
  EXPECT_TRUE(pair_code(as_caller, "desk"));
  EXPECT_TRUE(pair_code(as_fresh, "desk"));

  // The clock reaches now + 604801, one second past the caller's capped expiry.
  wall_.advance(std::chrono::seconds(7 * kDay + 1));
  auto refused = pair_code(as_caller, "desk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::PERMISSION_DENIED);
  EXPECT_EQ(refused.error().error_message(), kConsoleNotAuthorized);
  auto still = pair_code(as_fresh, "desk");
  EXPECT_TRUE(still) << still.error().error_message();
}

// The snapshot taken before the call, together with the token count, shows that the refused call
// wrote no pair code and changed no console or certificate row.
TEST_F(AgentControlServerTest, ACallWithoutACertificateIsRefusedBeforeItsBody) {
  const std::string before = console_tables();
  auto refused = pair_code(channel(nullptr), "desk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::UNAUTHENTICATED);
  EXPECT_EQ(refused.error().error_message(), kCertificateRequired);
  auto db = agent_db();
  EXPECT_EQ(testing::query_int(db, "SELECT count(*) FROM pairing_tokens"), 0);
  EXPECT_EQ(console_tables(), before);
}

// The task pool's threads are all held by parked bodies, and another opener holds the agent's
// writer lock. A gated GetState must still be answered, and its visit note is skipped instead of
// waiting for the lock. A call without a certificate is still refused.
TEST_F(AgentControlServerTest, TheGatePassesWhileBodiesHoldPoolThreadsAndTheWriterIsHeld) {
  const testing::ConsoleIdentity desk = issue("desk");
  register_console("desk", desk, store().now_secs() + kDay);
  const auto as_desk = channel(&desk);

  // More parked bodies than the blocking pool starts with (none) and than
  // the task pool has threads.
  const int parked = static_cast<int>(listener_.executor().tasks().thread_count()) + 8;
  std::vector<std::thread> callers;
  // Atomic because every caller thread may increment it at the same time.
  std::atomic<int> parked_ok{0};
  for (int i = 0; i < parked; ++i) {
    callers.emplace_back([&] {
      pb::StateRequest request;
      request.set_console_id("park");
      if (call<pb::AgentState>(as_desk, "GetState", request)) ++parked_ok;
    });
  }
  // Wait until every park call is inside its body, so the gated call below is made while all of
  // them hold threads.
  ASSERT_TRUE(eventually([&] { return control_->parked() == parked; }, 30s)) << control_->parked();

  // A second, separate opener of the agent's writer lock file takes the writer while the agent is
  // running.
  auto elsewhere = catalog::open_writer_lock(catalog::writer_lock_path(store().agent_path), 0600);
  ASSERT_TRUE(elsewhere);
  auto held = catalog::lock_writer(*elsewhere);
  ASSERT_TRUE(held);

  pb::StateRequest gated;
  gated.set_console_id("desk");
  gated.set_protocol(protocol::kProtocolVersion);
  auto passed = call<pb::AgentState>(as_desk, "GetState", gated);
  ASSERT_TRUE(passed) << passed.error().error_message();
  EXPECT_EQ(passed->agent_id(), "gated");
  // -1 is the fixture's COALESCE for a NULL last_seen_at.
  EXPECT_EQ(last_seen("desk"), -1) << "the visit note is skipped while another writer holds the lock";

  auto refused = call<pb::AgentState>(channel(nullptr), "GetState", gated);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::UNAUTHENTICATED);

  // Free the writer lock first, then the parked bodies, then join every caller. Each park call has
  // to have returned an answer.
  held->release();
  control_->release();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(parked_ok.load(), parked);
}

// Debian's python3-grpcio, with no generated code and mutual TLS against the
// agent's own CA, asks the agent's real body for a pair code.
TEST_F(AgentControlServerTest, AnOutsideClientGetsAPairCode) {
  const testing::ConsoleIdentity desk = issue("desk");
  register_console("desk", desk, store().now_secs() + kDay);
  // Writes one PEM text into the test's temporary folder and returns its path, which is passed to
  // the script as an argument.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(tmp() / name, std::ios::binary) << text;
    return (tmp() / name).string();
  };
  const std::string ca = write("ca.pem", service().tls->ca_certificate_pem);
  const std::string cert = write("desk.pem", desk.certificate_pem);
  const std::string key = write("desk-key.pem", desk.private_key_pem);
  pb::PairCodeRequest request;
  request.set_console_id("desk");
  request.set_protocol(protocol::kProtocolVersion);
  const std::string encoded = protocol::encode_message(request);

  // The arguments are the address with the listener's port, the CA, certificate and key paths, the
  // full method path, and the encoded request as hex. Stderr is merged into the output, so a
  // failure shows in the assertion message.
  const std::string command =
      "/usr/bin/python3 '" MORVANE_SOURCE_DIR "/morvane-agent-protocol/tests/control/raw_agent_call.py' 127.0.0.1:" +
      std::to_string(listener_.port()) + " '" + ca + "' '" + cert + "' '" + key + "' '" +
      protocol::agent_control_path("CreatePairCode") + "' " +
      base::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size())) + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << output;

  // The script's first line is "OK " followed by the hex answer. substr starts after those 3
  // characters and stops at the first newline.
  ASSERT_TRUE(output.starts_with("OK ")) << output;
  const auto answer_bytes = base::from_hex(output.substr(3, output.find('\n') - 3));
  ASSERT_TRUE(answer_bytes) << output;
  auto answer = protocol::decode_message<pb::PairCode>(
      std::string_view(reinterpret_cast<const char*>(answer_bytes->data()), answer_bytes->size()));
  ASSERT_TRUE(answer) << answer.error();
  // The code is 48 hex characters long and expires 600 seconds from now. The table stores the
  // SHA-256 of the code's text.
  EXPECT_EQ(answer->code().size(), 48u);
  EXPECT_EQ(answer->expires_at(), store().now_secs() + 600);
  auto db = agent_db();
  EXPECT_EQ(
      testing::query_int(db, "SELECT count(*) FROM pairing_tokens WHERE digest = ?1",
                         testing::sha256_blob(std::span(reinterpret_cast<const std::uint8_t*>(answer->code().data()),
                                                        answer->code().size()))),
      1);
}

}  // namespace
}  // namespace morvane::agent
