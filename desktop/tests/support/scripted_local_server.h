// A scripted LocalCatalog server on a Unix socket, for what the real agent
// never answers: statuses, damaged or oversized items, answers in pieces,
// silence until the caller cancels.
//
// A gRPC server in the test process with a generic (byte-buffer) service:
// every call, whatever its method, is read to the end of the caller's
// request stream and recorded with its raw messages; then the script chosen
// by (method, operation) is played: its answer messages in order, then its
// status, or, when it holds the call open, nothing until the caller cancels.
// A call without a script ends with Unimplemented, as a service without the
// method would.
#pragma once

#include <gtest/gtest.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvane/protocol/messages/codec.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::desktop::testing {

namespace pb = protocol::pb;

// The raw bytes of answer messages.
inline std::string reply_bytes(const std::string& result_json) {
  pb::LocalReply reply;
  reply.set_result_json(result_json);
  return protocol::encode_message(reply);
}
inline std::string progress_event(const std::string& text) {
  pb::LocalEvent e;
  e.set_progress_json(text);
  return protocol::encode_message(e);
}
inline std::string whole_result_event(const std::string& text) {
  pb::LocalEvent e;
  e.set_whole_result(text);
  return protocol::encode_message(e);
}
inline std::string result_chunk_event(const std::string& bytes) {
  pb::LocalEvent e;
  e.set_result_chunk(bytes);
  return protocol::encode_message(e);
}
inline std::string result_end_event(bool value) {
  // Written by hand: a false oneof member must still be on the wire.
  return std::string("\x20", 1) + (value ? '\x01' : '\x00');
}

struct LocalScript {
  std::vector<std::string> messages;  // answer messages, raw
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string status_message;
  bool hold_open = false;  // after the messages, wait for the caller to cancel
};

struct RecordedLocalCall {
  std::string method;                 // "Call", "Run" or "RunChunked"
  std::vector<std::string> messages;  // the request messages, raw
  bool cancelled = false;             // the caller cancelled the call

  // The operation named by the request (Call, Run) or the header (RunChunked).
  std::string operation() const {
    if (messages.empty()) return {};
    if (method == "RunChunked") {
      pb::LocalChunk chunk;
      return chunk.ParseFromString(messages.front()) ? chunk.header().operation() : std::string();
    }
    pb::LocalRequest request;
    return request.ParseFromString(messages.front()) ? request.operation() : std::string();
  }
};

class ScriptedLocalServer {
 public:
  explicit ScriptedLocalServer(const std::filesystem::path& socket) : service_(this) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket.string(), grpc::InsecureServerCredentials());
    builder.RegisterCallbackGenericService(&service_);
    builder.SetMaxReceiveMessageSize(-1);
    builder.SetMaxSendMessageSize(-1);
    server_ = builder.BuildAndStart();
    EXPECT_TRUE(server_) << "the scripted server did not start on " << socket;
  }
  ~ScriptedLocalServer() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  // `operation` empty: any operation of the method without its own script.
  void script(const std::string& method, const std::string& operation, LocalScript script) {
    std::lock_guard lock(mu_);
    scripts_[{method, operation}] = std::move(script);
  }

  // In the order the calls started; a call still running shows no method.
  std::vector<RecordedLocalCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Waits (a minute at most) until `count` calls have ended on the server.
  bool wait_for_finished_calls(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return finished_ >= count; });
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(ScriptedLocalServer* owner, std::string method) : owner_(owner), slot_(owner->open_slot()) {
      const auto slash = method.rfind('/');
      record_.method = slash == std::string::npos ? method : method.substr(slash + 1);
      StartRead(&incoming_);
    }
    void OnReadDone(bool ok) override {
      if (ok) {
        auto bytes = protocol::byte_buffer_bytes(incoming_);
        record_.messages.push_back(bytes ? *bytes : std::string());
        StartRead(&incoming_);
        return;
      }
      // The request is complete (or the caller went away): answer.
      script_ = owner_->script_for(record_.method, record_.operation());
      write_next();
    }
    void OnWriteDone(bool ok) override {
      if (!ok) {
        finish(grpc::Status::CANCELLED);
        return;
      }
      write_next();
    }
    void OnCancel() override {
      record_.cancelled = true;
      finish(grpc::Status::CANCELLED);
    }
    void OnDone() override {
      owner_->record(slot_, std::move(record_));
      delete this;
    }

   private:
    void write_next() {
      if (next_ < script_.messages.size()) {
        outgoing_ = protocol::to_byte_buffer(script_.messages[next_++]);
        StartWrite(&outgoing_);
        return;
      }
      if (script_.hold_open) return;  // OnCancel finishes it
      finish(grpc::Status(script_.code, script_.status_message));
    }
    void finish(const grpc::Status& status) {
      std::lock_guard lock(finish_mu_);
      if (finished_) return;
      finished_ = true;
      Finish(status);
    }

    ScriptedLocalServer* owner_;
    std::size_t slot_;
    RecordedLocalCall record_;
    LocalScript script_;
    std::size_t next_ = 0;
    grpc::ByteBuffer incoming_, outgoing_;
    std::mutex finish_mu_;
    bool finished_ = false;
  };

  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(ScriptedLocalServer* owner) : owner_(owner) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
      return new Reactor(owner_, context->method());
    }

   private:
    ScriptedLocalServer* owner_;
  };

  LocalScript script_for(const std::string& method, const std::string& operation) {
    std::lock_guard lock(mu_);
    for (const auto& key : {std::pair{method, operation}, std::pair{method, std::string()}}) {
      if (auto found = scripts_.find(key); found != scripts_.end()) return found->second;
    }
    return LocalScript{{}, grpc::StatusCode::UNIMPLEMENTED, "", false};
  }

  // Calls are listed in the order they started, whenever they end.
  std::size_t open_slot() {
    std::lock_guard lock(mu_);
    calls_.emplace_back();
    return calls_.size() - 1;
  }
  void record(std::size_t slot, RecordedLocalCall call) {
    std::lock_guard lock(mu_);
    calls_[slot] = std::move(call);
    ++finished_;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, LocalScript> scripts_;
  std::vector<RecordedLocalCall> calls_;
  std::size_t finished_ = 0;
  Service service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace morvane::desktop::testing
