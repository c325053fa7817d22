// Unary calls through gRPC's generic (byte-buffer) stub, with the answer
// decoded by the strict decoder of codec.h. Desktop and peer-agent clients
// use this instead of generated stubs so that a damaged answer fails with
// status Internal and "failed to decode Protobuf message: ...".
#pragma once

#include <expected>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "morvane/protocol/messages/codec.h"

namespace morvane::protocol {

// Sends `request` on `method_path` ("/package.Service/Method") and waits for
// the answer's bytes or the call's status.
std::expected<grpc::ByteBuffer, grpc::Status> unary_call_bytes(grpc::GenericStub& stub,
                                                               grpc::ClientContext& context,
                                                               const std::string& method_path,
                                                               const grpc::ByteBuffer& request);

template <class Answer>
std::expected<Answer, grpc::Status> unary_call(grpc::GenericStub& stub, grpc::ClientContext& context,
                                               const std::string& method_path,
                                               const google::protobuf::Message& request) {
  auto bytes = unary_call_bytes(stub, context, method_path, encode_to_byte_buffer(request));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto answer = decode_message<Answer>(*bytes);
  if (!answer) return std::unexpected(decode_failure_status(answer.error()));
  return std::move(*answer);
}

}  // namespace morvane::protocol
