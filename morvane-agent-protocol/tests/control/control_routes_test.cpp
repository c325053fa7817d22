// The route table against the service definition, and path matching.
#include <gtest/gtest.h>

#include <set>

#include "morvane/agent/v1/agent_control.grpc.pb.h"
#include "morvane/protocol/control/control_routes.h"
#include "morvane/protocol/messages/conventions.h"

namespace morvane::protocol {
namespace {

// Checks the route table against the generated service descriptor, so that adding a method to the
// .proto without a route fails here.
TEST(ControlRoutes, EveryMethodOfTheServiceHasItsRoute) {
  EXPECT_EQ(pb::AgentControl::service_full_name(), kAgentControlService);
  const auto* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(kAgentControlService));
  ASSERT_NE(service, nullptr);
  // Equal sizes, together with the `seen` check at the end, make routes and methods correspond one
  // to one.
  ASSERT_EQ(control_routes().size(), static_cast<std::size_t>(service->method_count()));
  std::set<std::string_view> seen;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    // The lookup goes through the full "/service/method" path, which is the same way the server
    // looks routes up.
    const ControlRoute* route = find_control_route(agent_control_path(method->name()));
    ASSERT_NE(route, nullptr) << method->name();
    EXPECT_EQ(route->method, method->name());
    EXPECT_EQ(route->request_type(), method->input_type()) << method->name();
    EXPECT_EQ(route->answer_type(), method->output_type()) << method->name();
    // No method streams from the client, so each route's shape follows from `server_streaming`
    // alone.
    EXPECT_FALSE(method->client_streaming());
    const bool streaming = method->server_streaming();
    EXPECT_EQ(route->shape, streaming ? CallShape::ServerStreaming : CallShape::Unary) << method->name();
    // Exactly one runner is set, and it is the one that matches the shape.
    EXPECT_EQ(route->run_unary != nullptr, !streaming) << method->name();
    EXPECT_EQ(route->run_stream != nullptr, streaming) << method->name();
    // `new_request` must build a message of the method's own input type, because that is the
    // message the request bytes are decoded into.
    EXPECT_EQ(route->new_request()->GetDescriptor(), method->input_type()) << method->name();
    seen.insert(route->method);
  }
  // If two methods shared a route name, the set would hold fewer entries than the table.
  EXPECT_EQ(seen.size(), control_routes().size());
}

// Only the text before the first '?' is matched, so an empty query or a query holding '/' still
// routes. The match is exact and case-sensitive. A trailing slash or space, percent-encoding, a
// missing or doubled leading slash, or a different service name all fail.
TEST(ControlRoutes, PathsMatchWholeAndByteForByte) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"/morvane.agent.v1.AgentControl/Enroll", "Enroll"},
      {"/morvane.agent.v1.AgentControl/Enroll?", "Enroll"},
      {"/morvane.agent.v1.AgentControl/PullBlob?offset=3&x=/y", "PullBlob"},
      {"/morvane.agent.v1.AgentControl/enroll", std::nullopt},
      {"/morvane.agent.v1.AgentControl/Enroll/", std::nullopt},
      {"/morvane.agent.v1.AgentControl/Enroll ", std::nullopt},
      {"/morvane.agent.v1.AgentControl/%45nroll", std::nullopt},
      {"/morvane.agent.v1.AgentControl/", std::nullopt},
      {"/morvane.agent.v1.AgentControl", std::nullopt},
      {"morvane.agent.v1.AgentControl/Enroll", std::nullopt},
      {"//morvane.agent.v1.AgentControl/Enroll", std::nullopt},
      {"/morvane.agent.v1.AgentControlX/Enroll", std::nullopt},
      {"/morvane.agent.v1.LocalCatalog/Call", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"?/morvane.agent.v1.AgentControl/Enroll", std::nullopt},
  };
  for (const auto& [path, method] : cases) {
    const ControlRoute* route = find_control_route(path);
    if (method) {
      ASSERT_NE(route, nullptr) << path;
      EXPECT_EQ(route->method, *method) << path;
    } else {
      EXPECT_EQ(route, nullptr) << path;
    }
  }
}

}  // namespace
}  // namespace morvane::protocol
