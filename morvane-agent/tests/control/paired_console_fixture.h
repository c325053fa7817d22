// An agent with its identity, a console paired with it, and the gate's view
// of a call the console makes.
#pragma once

#include "control/control_fixture.h"
#include "morvane/agent/settings/agent_settings.h"

namespace morvane::agent::testing {

class PairedConsoleTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    desk_ = issue("desk");
    register_console("desk", desk_, store().now_secs() + 86'400);
    auto config = init_agent_identity(store(), "agent", "127.0.0.1:1");
    ASSERT_TRUE(config) << config.error().full_text();
    agent_id_ = config->id;
  }

  // A call from the paired console over its own certificate.
  GateCall desk_call() const {
    GateCall call;
    call.client_certificate = desk_.der();
    return call;
  }
  // The request fields every gated request starts with.
  template <class Request>
  Request from_desk(Request request = {}) const {
    request.set_console_id("desk");
    request.set_protocol(6);
    return request;
  }

  ConsoleIdentity desk_;
  std::string agent_id_;
};

}  // namespace morvane::agent::testing
