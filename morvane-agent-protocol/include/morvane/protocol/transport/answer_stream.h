// The client side of an answer-stream call (one request, a stream of
// answers) through gRPC's generic stub, read strictly: every message is
// decoded by codec.h's decoder, and a message that does not decode ends the
// call with Internal and the decode text instead of reaching the caller.
//
// The wait for each message is bounded on its own (not the whole transfer):
// a stream that stalls longer than `message_wait` is cancelled and ends with
// DeadlineExceeded. After the last message the trailers decide: a status
// other than OK ends the stream with that status, even when messages came.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "morvane/protocol/messages/codec.h"

namespace morvane::protocol {

class AnswerStreamReader {
 public:
  // Starts the call and sends `request` as its only message. The context is
  // the caller's (metadata, credentials); it must outlive the reader.
  AnswerStreamReader(grpc::GenericStub& stub, grpc::ClientContext& context, const std::string& method_path,
                     const grpc::ByteBuffer& request, std::chrono::milliseconds message_wait);
  ~AnswerStreamReader();  // cancels a call still running and waits for gRPC to let go
  AnswerStreamReader(const AnswerStreamReader&) = delete;
  AnswerStreamReader& operator=(const AnswerStreamReader&) = delete;

  // The next message's bytes; nullopt when the stream ended with OK; the
  // status when it failed. After the end or a failure it answers the same.
  std::expected<std::optional<grpc::ByteBuffer>, grpc::Status> next_bytes();

  // Ends the call early (the caller has what it wanted, or gives up).
  void cancel();

 private:
  struct Call;
  std::unique_ptr<Call> call_;
};

// The same reader with each message decoded as `Answer`.
template <class Answer>
class AnswerStream {
 public:
  AnswerStream(grpc::GenericStub& stub, grpc::ClientContext& context, const std::string& method_path,
               const google::protobuf::Message& request, std::chrono::milliseconds message_wait)
      : reader_(stub, context, method_path, encode_to_byte_buffer(request), message_wait) {}

  std::expected<std::optional<Answer>, grpc::Status> next() {
    if (failed_) return std::unexpected(*failed_);
    auto bytes = reader_.next_bytes();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return std::optional<Answer>();
    auto message = decode_message<Answer>(**bytes);
    if (!message) {
      reader_.cancel();
      failed_ = decode_failure_status(message.error());
      return std::unexpected(*failed_);
    }
    return std::optional<Answer>(std::move(*message));
  }

  void cancel() { reader_.cancel(); }

 private:
  AnswerStreamReader reader_;
  std::optional<grpc::Status> failed_;
};

}  // namespace morvane::protocol
