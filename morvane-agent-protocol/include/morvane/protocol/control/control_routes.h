// The route table of `morvane.agent.v1.AgentControl`: for each of its 26
// methods the request and answer types, the call shape, and how the decoded
// request reaches the method's body.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "morvane/protocol/control/agent_control_service.h"

namespace morvane::protocol {

enum class CallShape { Unary, ServerStreaming };

// A unary body's answer, encoded.
struct EncodedReply {
  std::string bytes;
  AnswerMetadata metadata;
};
using UnaryOutcome = std::expected<EncodedReply, grpc::Status>;

struct ControlRoute {
  std::string_view method;  // "GetState"
  CallShape shape;
  const google::protobuf::Descriptor* (*request_type)();
  const google::protobuf::Descriptor* (*answer_type)();
  // A fresh request message of the route's request type.
  std::unique_ptr<google::protobuf::Message> (*new_request)();
  // Calls the body with a request made by `new_request`. Set for unary
  // routes only.
  UnaryOutcome (*run_unary)(AgentControlService& service, const CallContext& call,
                            const google::protobuf::Message& request);
  // Set for server-streaming routes only.
  StreamResult (*run_stream)(AgentControlService& service, const CallContext& call,
                             const google::protobuf::Message& request);
};

// Every route, in the order the service declares its methods.
std::span<const ControlRoute> control_routes();

// The route of a request path. The path, without a query string, must be
// "/morvane.agent.v1.AgentControl/" and a method name, byte for byte: no
// trimming, no case folding, no percent-decoding. None for any other path.
const ControlRoute* find_control_route(std::string_view path);

}  // namespace morvane::protocol
