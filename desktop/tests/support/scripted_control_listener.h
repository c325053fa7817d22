// Starts the agent's control listener on a free loopback port with a
// scripted service, the server presenting `server_certificate` and
// accepting consoles whose certificates `ca` signed. Null when it did not
// start (the test has then failed).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "morvane/base/executor/executor.h"
#include "morvane/base/files/file_util.h"
#include "morvane/protocol/control/control_server.h"
#include "support/scripted_server.h"

namespace morvane::desktop::testing {

template <class Service>
std::unique_ptr<protocol::ControlServer> start_scripted_control(const ServerCertificate& ca,
                                                                const ServerCertificate& server_certificate,
                                                                std::shared_ptr<Service> service,
                                                                base::Executor& executor) {
  auto started = protocol::ControlServer::start(
      "127.0.0.1:0",
      protocol::ServerTlsMaterial{base::read_file(ca.certificate).value_or(""),
                                  base::read_file(server_certificate.certificate).value_or(""),
                                  base::read_file(server_certificate.key).value_or("")},
      std::move(service), executor);
  EXPECT_TRUE(started) << (started ? "" : started.error());
  if (!started) return nullptr;
  return std::move(*started);
}

}  // namespace morvane::desktop::testing
