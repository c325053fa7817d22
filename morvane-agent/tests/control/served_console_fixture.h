// The paired agent of PairedConsoleTest, also served on its real TLS
// listener to a second console, "live", whose certificate is dated by the
// real clock (the handshake checks dates against it).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "control/control_listener.h"
#include "control/paired_console_fixture.h"
#include "morvane/agent/control/agent_control.h"

namespace morvane::agent::testing {

class ServedConsoleTest : public PairedConsoleTest {
 protected:
  void TearDown() override {
    listener_.stop();
    PairedConsoleTest::TearDown();
  }

  // Moves the agent's clock to the real time, pairs "live" and serves the
  // agent's bodies over `service()` as it is now. Calls as "desk" are
  // refused from then on: its registration dates from the test's past.
  void serve() {
    wall_.set(std::chrono::system_clock::now());
    live_ = issue("live");
    register_console("live", live_, store().now_secs() + 86'400, std::nullopt, 4096, 1024);
    auto started = listener_.start(*service().tls, std::make_shared<AgentControl>(service()));
    ASSERT_TRUE(started) << started.error();
  }

  template <class Answer, class Request>
  std::expected<Answer, grpc::Status> call_live(std::string_view method, Request request) {
    request.set_console_id("live");
    request.set_protocol(6);
    return call_control<Answer>(listener_.channel(&live_), method, request);
  }

  ConsoleIdentity live_;
  ControlListener listener_;
};

}  // namespace morvane::agent::testing
