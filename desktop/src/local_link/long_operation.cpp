#include "morvane/desktop/local_link/long_operation.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "morvane/desktop/bridge/event_hub.h"
#include "morvane/protocol/messages/codec.h"

namespace morvane::desktop {

namespace {

namespace pb = protocol::pb;

constexpr char kRunPath[] = "/morvane.agent.v1.LocalCatalog/Run";
constexpr char kRunChunkedPath[] = "/morvane.agent.v1.LocalCatalog/RunChunked";

// The next request message of a call, or nullopt when the request is complete.
using RequestSource = std::function<std::optional<grpc::ByteBuffer>()>;

// One streaming call of the service, driven by gRPC's callbacks.
//
// The write side takes the next request message only when the previous one
// has been written, so at most one is in flight and one being made. The read
// side hands each answer message to the operation's thread, which asks for
// the next one once it has dealt with it: nothing piles up in memory. The
// operation's thread starts those reads itself, so the call holds itself
// open (a hold) until that thread lets go in finish().
class EventStreamCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit EventStreamCall(RequestSource next_request) : next_request_(std::move(next_request)) {}

  void start(grpc::GenericStub& stub, const char* path) {
    stub.PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
    AddHold();
    read_pending_ = true;
    StartRead(&incoming_);
    write_next();
    StartCall();
  }

  enum class Turn { nothing, message, ended };

  // Waits up to `limit` for the next answer message.
  Turn wait(std::chrono::milliseconds limit, grpc::ByteBuffer& out) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !read_pending_; });
    if (read_pending_) return Turn::nothing;
    if (!read_ok_) return Turn::ended;
    out.Swap(&incoming_);
    return Turn::message;
  }

  // After a message: ask for the next one.
  void read_more() {
    {
      std::lock_guard lock(mu_);
      read_pending_ = true;
    }
    StartRead(&incoming_);
  }

  // Lets go of the call (cancelling it first when asked) and waits until
  // gRPC is done with it; answers its final status.
  grpc::Status finish(bool cancel_call) {
    if (cancel_call) context_.TryCancel();
    RemoveHold();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return status_;
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    read_pending_ = false;
    read_ok_ = ok;
    cv_.notify_all();
  }
  void OnWriteDone(bool ok) override {
    // A failed write means the call is over; its status tells why.
    if (ok) write_next();
  }
  void OnDone(const grpc::Status& status) override {
    std::lock_guard lock(mu_);
    status_ = status;
    done_ = true;
    cv_.notify_all();
  }

 private:
  void write_next() {
    auto message = next_request_();
    if (!message) {
      StartWritesDone();
      return;
    }
    outgoing_ = std::move(*message);
    StartWrite(&outgoing_);
  }

  RequestSource next_request_;
  grpc::ClientContext context_;
  grpc::ByteBuffer outgoing_;
  grpc::ByteBuffer incoming_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool read_pending_ = false;
  bool read_ok_ = true;
  bool done_ = false;
  grpc::Status status_;
};

std::unique_ptr<EventStreamCall> start_run_chunked(grpc::GenericStub& stub, const pb::LocalRequest& request) {
  auto feed = std::make_shared<ChunkedRequestFeed>(request);
  auto call = std::make_unique<EventStreamCall>([feed]() -> std::optional<grpc::ByteBuffer> {
    auto item = feed->next();
    if (!item) return std::nullopt;
    return protocol::encode_to_byte_buffer(*item);
  });
  call->start(stub, kRunChunkedPath);
  return call;
}

std::unique_ptr<EventStreamCall> start_run(grpc::GenericStub& stub, const pb::LocalRequest& request) {
  auto call = std::make_unique<EventStreamCall>(
      [whole = protocol::encode_to_byte_buffer(request), sent = false]() mutable -> std::optional<grpc::ByteBuffer> {
        if (sent) return std::nullopt;
        sent = true;
        return whole;
      });
  call->start(stub, kRunPath);
  return call;
}

}  // namespace

void forward_agent_progress(EventHub& hub, const nlohmann::json& progress) {
  if (auto text = compact_json(progress)) hub.emit("job-progress", *text);
}

ChunkedRequestFeed::ChunkedRequestFeed(const pb::LocalRequest& request)
    : header_(request), params_(request.params_json()) {
  header_.clear_params_json();
}

std::optional<pb::LocalChunk> ChunkedRequestFeed::next() {
  pb::LocalChunk item;
  switch (step_) {
    case Step::header:
      *item.mutable_header() = header_;
      step_ = params_.empty() ? Step::end : Step::params;
      return item;
    case Step::params: {
      const std::size_t length = std::min(params_.size() - sent_, kParamsSliceBytes);
      item.set_params_chunk(params_.substr(sent_, length));
      sent_ += length;
      if (sent_ == params_.size()) step_ = Step::end;
      return item;
    }
    case Step::end:
      item.set_params_end(true);
      step_ = Step::done;
      return item;
    case Step::done:
      break;
  }
  return std::nullopt;
}

std::expected<nlohmann::json, std::string> run_local_operation(std::string_view operation,
                                                               const std::vector<LocalFolder>& folders,
                                                               const nlohmann::json& params,
                                                               const std::atomic<bool>& cancel,
                                                               const LocalProgressSink& on_progress) {
  require_blocking_thread("run_local_operation");
  auto request = build_local_request(operation, folders, params);
  if (!request) return std::unexpected(std::move(request.error()));
  auto channel = connect_local_agent();
  if (!channel) return std::unexpected(std::move(channel.error()));
  grpc::GenericStub stub(*channel);

  auto call = start_run_chunked(stub, *request);
  bool chunked = true;
  bool answered = false;  // the stream has delivered at least one message
  std::string pieces;
  for (;;) {
    if (cancel.load()) {
      call->finish(true);
      return std::unexpected(std::string(kOperationCancelled));
    }
    grpc::ByteBuffer bytes;
    const auto turn = call->wait(kCancelCheckInterval, bytes);
    if (turn == EventStreamCall::Turn::nothing) continue;
    if (turn == EventStreamCall::Turn::ended) {
      const grpc::Status status = call->finish(false);
      if (chunked && !answered && status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
        // A service without RunChunked: the same request over Run.
        chunked = false;
        call = start_run(stub, *request);
        continue;
      }
      if (!status.ok()) return std::unexpected(status.error_message());
      return std::unexpected(std::string(kAgentStoppedWithoutAnswer));
    }
    answered = true;
    auto event = protocol::decode_message<pb::LocalEvent>(bytes);
    if (!event) {
      call->finish(true);
      return std::unexpected(std::move(event.error()));
    }
    switch (event->event_case()) {
      case pb::LocalEvent::kProgressJson:
        // A report that is not JSON is dropped; the work goes on.
        if (auto progress = read_local_answer(event->progress_json()); progress && on_progress) {
          on_progress(*progress);
        }
        break;
      case pb::LocalEvent::kWholeResult:
        call->finish(true);
        return read_local_answer(event->whole_result());
      case pb::LocalEvent::kResultChunk:
        pieces += event->result_chunk();
        break;
      case pb::LocalEvent::kResultEnd:
        call->finish(true);
        if (!event->result_end()) return std::unexpected(std::string(kInvalidResultMarker));
        return read_local_answer(pieces);
      case pb::LocalEvent::EVENT_NOT_SET:
        break;
    }
    call->read_more();
  }
}

}  // namespace morvane::desktop
