// One answer-stream call on a private completion queue. Every operation
// started on the call is counted, and the queue is drained of all of them
// before it is destroyed: gRPC must not post to a queue that is gone.
#include "morvane/protocol/transport/answer_stream.h"

namespace morvane::protocol {
namespace {

enum Tag : std::intptr_t { kStart = 1, kWrite, kRead, kFinish };

void* tag_of(Tag tag) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(tag)); }

}  // namespace

struct AnswerStreamReader::Call {
  grpc::ClientContext& context;
  grpc::CompletionQueue queue;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;
  std::chrono::milliseconds message_wait;
  int pending = 0;  // operations started and not yet taken from the queue
  bool write_done = false;
  bool finished = false;
  bool cancelled = false;
  grpc::ByteBuffer incoming;
  grpc::Status status;
  std::optional<grpc::Status> outcome;  // set once the stream has ended

  explicit Call(grpc::ClientContext& ctx) : context(ctx) {}

  // Waits for `wanted`, handling other completions on the way. False when
  // the wait ran past `deadline` or the queue shut down.
  bool wait_for(Tag wanted, bool& ok, std::chrono::system_clock::time_point deadline) {
    for (;;) {
      void* got = nullptr;
      bool got_ok = false;
      const auto state = queue.AsyncNext(&got, &got_ok, deadline);
      if (state == grpc::CompletionQueue::TIMEOUT) return false;
      if (state == grpc::CompletionQueue::SHUTDOWN) return false;
      --pending;
      if (got == tag_of(kWrite)) write_done = true;
      if (got == tag_of(wanted)) {
        ok = got_ok;
        return true;
      }
    }
  }

  void finish() {
    if (finished) return;
    finished = true;
    stream->Finish(&status, tag_of(kFinish));
    ++pending;
    bool ok = false;
    wait_for(kFinish, ok, std::chrono::system_clock::time_point::max());
  }

  void drain() {
    queue.Shutdown();
    void* got = nullptr;
    bool ok = false;
    while (queue.Next(&got, &ok)) {
    }
  }
};

AnswerStreamReader::AnswerStreamReader(grpc::GenericStub& stub, grpc::ClientContext& context,
                                       const std::string& method_path, const grpc::ByteBuffer& request,
                                       std::chrono::milliseconds message_wait)
    : call_(std::make_unique<Call>(context)) {
  call_->message_wait = message_wait;
  call_->stream = stub.PrepareCall(&context, method_path, &call_->queue);
  if (!call_->stream) {
    call_->outcome = grpc::Status(grpc::StatusCode::INTERNAL, "the call could not be set up");
    return;
  }
  call_->stream->StartCall(tag_of(kStart));
  ++call_->pending;
  bool ok = false;
  if (!call_->wait_for(kStart, ok, std::chrono::system_clock::time_point::max()) || !ok) {
    // The call could not start (the channel is gone): its status says why.
    call_->finish();
    call_->outcome = call_->status.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "the call could not start")
                                        : call_->status;
    return;
  }
  // The one request, with the end of the request side.
  call_->stream->WriteLast(request, grpc::WriteOptions(), tag_of(kWrite));
  ++call_->pending;
}

AnswerStreamReader::~AnswerStreamReader() {
  if (!call_->stream) return;
  if (!call_->finished) {
    call_->context.TryCancel();
    call_->finish();
  }
  call_->drain();
}

void AnswerStreamReader::cancel() {
  if (!call_->stream || call_->outcome) return;
  call_->cancelled = true;
  call_->context.TryCancel();
  call_->finish();
  call_->outcome = grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled");
}

std::expected<std::optional<grpc::ByteBuffer>, grpc::Status> AnswerStreamReader::next_bytes() {
  if (call_->outcome) {
    if (call_->outcome->ok()) return std::optional<grpc::ByteBuffer>();
    return std::unexpected(*call_->outcome);
  }
  call_->stream->Read(&call_->incoming, tag_of(kRead));
  ++call_->pending;
  bool ok = false;
  const auto deadline = std::chrono::system_clock::now() + call_->message_wait;
  if (!call_->wait_for(kRead, ok, deadline)) {
    call_->context.TryCancel();
    call_->finish();
    call_->outcome = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                  "no answer message arrived within the time limit");
    return std::unexpected(*call_->outcome);
  }
  if (ok) {
    grpc::ByteBuffer message;
    message.Swap(&call_->incoming);
    return std::optional<grpc::ByteBuffer>(std::move(message));
  }
  // The answer side ended: the trailers decide.
  call_->finish();
  call_->outcome = call_->status;
  if (call_->outcome->ok()) return std::optional<grpc::ByteBuffer>();
  return std::unexpected(*call_->outcome);
}

}  // namespace morvane::protocol
