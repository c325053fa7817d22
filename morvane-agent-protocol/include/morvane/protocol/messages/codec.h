// Decoding and encoding of protocol messages, for the server's generic
// (byte-buffer) service and for the clients' generic stubs alike.
//
// Decoding is stricter than the stock parser: a known field sent with
// another wire type, a truncated value, a string that is not UTF-8 or
// nesting deeper than 100 levels is an error, never an unknown field.
// Unknown field numbers are skipped and dropped, so a decoded message
// re-encodes to its known fields only. The error text is
// "failed to decode Protobuf message: " followed by "Message.field: " for
// every nesting level, innermost first, and the fault.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace morvane::protocol {

inline constexpr std::string_view kDecodeErrorPrefix = "failed to decode Protobuf message: ";
inline constexpr int kMaxNesting = 100;

// Checks the bytes against the message's schema without building anything.
std::expected<void, std::string> check_wire_format(const google::protobuf::Descriptor& descriptor,
                                                   std::string_view bytes);

// Replaces `message` with the decoded bytes.
std::expected<void, std::string> decode_into(google::protobuf::Message& message, std::string_view bytes);

template <class M>
std::expected<M, std::string> decode_message(std::string_view bytes) {
  M message;
  if (auto ok = decode_into(message, bytes); !ok) return std::unexpected(std::move(ok.error()));
  return message;
}

// Known fields in ascending number, defaults left out.
std::string encode_message(const google::protobuf::Message& message);

// The bytes of a gRPC message, joined from its slices. A buffer that holds
// no message (invalid) or cannot be read is a decode error, never an empty
// message.
std::expected<std::string, std::string> byte_buffer_bytes(const grpc::ByteBuffer& buffer);
grpc::ByteBuffer to_byte_buffer(std::string_view bytes);
grpc::ByteBuffer encode_to_byte_buffer(const google::protobuf::Message& message);

template <class M>
std::expected<M, std::string> decode_message(const grpc::ByteBuffer& buffer) {
  auto bytes = byte_buffer_bytes(buffer);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_message<M>(std::string_view(*bytes));
}

// How a decode failure ends a call: status Internal with the decode text.
inline grpc::Status decode_failure_status(const std::string& message) {
  return grpc::Status(grpc::StatusCode::INTERNAL, message);
}

}  // namespace morvane::protocol
