// One unary call on a private completion queue.
#include "morvane/protocol/transport/generic_call.h"

namespace morvane::protocol {

std::expected<grpc::ByteBuffer, grpc::Status> unary_call_bytes(grpc::GenericStub& stub,
                                                               grpc::ClientContext& context,
                                                               const std::string& method_path,
                                                               const grpc::ByteBuffer& request) {
  // Each call gets its own queue, so the only event it delivers is this call's Finish.
  grpc::CompletionQueue queue;
  auto reader = stub.PrepareUnaryCall(&context, method_path, request, &queue);
  if (!reader) return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "the call could not be set up"));
  grpc::ByteBuffer answer;
  grpc::Status status;
  reader->StartCall();
  reader->Finish(&answer, &status, &answer);
  void* tag = nullptr;
  bool ok = false;
  // This blocks until Finish completes, and gives false only if the queue ended first.
  const bool got = queue.Next(&tag, &ok);
  // A completion queue must be shut down and drained until Next returns false before it is
  // destroyed.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  if (!got) return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "the call ended without an answer"));
  // A call that completed with a non-OK status is returned as its error.
  if (!status.ok()) return std::unexpected(status);
  return answer;
}

}  // namespace morvane::protocol
