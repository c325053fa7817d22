// The LocalCatalog reactors: framing of the three methods, one operation
// per call on the blocking pool, and the answer written back in order.
//
// One reactor per call. Reading ends either in a framing fault (a status,
// nothing started) or in one posted operation. Everything written goes
// through one queue with one write in flight, so progress items, result
// pieces and the final status keep their order; a status is given to gRPC
// only once the queue is empty.
#include "morvane/agent/local_catalog/local_catalog_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "morvane/base/executor/executor.h"
#include "morvane/base/files/file_util.h"
#include "morvane/protocol/messages/codec.h"
#include "morvane/protocol/messages/conventions.h"

namespace morvane::agent {

namespace pb = protocol::pb;

namespace {

enum class Method { Call, Run, RunChunked };

// Maps a gRPC method path to one of the three methods. Any other path gives nullopt, and the
// dispatcher answers it UNIMPLEMENTED.
std::optional<Method> method_of(std::string_view path) {
  if (path == protocol::local_catalog_path("Call")) return Method::Call;
  if (path == protocol::local_catalog_path("Run")) return Method::Run;
  if (path == protocol::local_catalog_path("RunChunked")) return Method::RunChunked;
  return std::nullopt;
}

grpc::Status invalid(std::string message) { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(message)); }

// Internal, and any code not listed, falls through to INTERNAL.
grpc::Status status_of(const LocalError& error) {
  using Code = LocalError::Code;
  switch (error.code) {
    case Code::InvalidArgument:
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, error.message);
    case Code::NotFound:
      return grpc::Status(grpc::StatusCode::NOT_FOUND, error.message);
    case Code::ResourceExhausted:
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, error.message);
    case Code::Unavailable:
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, error.message);
    case Code::Cancelled:
      return grpc::Status(grpc::StatusCode::CANCELLED, error.message);
    case Code::Internal:
      break;
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, error.message);
}

// How many entries an answer lists, for the sentence that refuses it.
std::size_t answer_entries(const LocalJson& answer) {
  // An array counts its elements and an object counts its items array, so
  // {"items":[a,b,c],"total":9} gives 3. Anything else counts as one.
  if (answer.is_array()) return answer.size();
  if (answer.is_object()) {
    const auto items = answer.find("items");
    if (items != answer.end() && items->is_array()) return items->size();
  }
  return 1;
}

}  // namespace

// State that every call shares with the server. stop reads live and running under mu and waits on
// idle until running falls to zero.
struct LocalServerShared {
  LocalServiceContext context;
  base::Executor* executor = nullptr;

  std::mutex mu;
  std::condition_variable idle;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> live;  // calls not yet done, by number
  std::uint64_t next_call = 1;
  int running = 0;  // operations on the blocking pool
  bool stopping = false;

  // Registers a call's cancel flag under a fresh number. A call that arrives after stop has begun
  // is marked cancelled at once, so its operation does not run.
  std::uint64_t enter(const std::shared_ptr<std::atomic<bool>>& cancel) {
    std::lock_guard lock(mu);
    if (stopping) cancel->store(true);
    live.emplace(next_call, cancel);
    return next_call++;
  }
  // Called from OnDone, so stop no longer reaches a call that gRPC is done with.
  void leave(std::uint64_t id) {
    std::lock_guard lock(mu);
    live.erase(id);
  }
};

namespace {

class LocalReactor;

// Per-call state, held by shared_ptr in the reactor, the posted operation and its progress
// callback. It outlives the reactor while an operation is still running after OnDone.
struct CallState {
  std::shared_ptr<LocalServerShared> shared;
  Method method = Method::Call;
  std::uint64_t number = 0;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  // Reading; touched only by the reactor's read callbacks, one at a time.
  grpc::ByteBuffer incoming;
  pb::LocalRequest request;
  bool have_request = false;  // Call, Run: the request; RunChunked: the header
  bool params_ended = false;
  // RunChunked's parameter text, joined from its chunks in the order they arrived.
  std::string params;

  // Writing, under mu.
  std::mutex mu;
  LocalReactor* reactor = nullptr;
  std::deque<grpc::ByteBuffer> queue;
  bool writing = false;
  bool finished = false;
  // The status to give once the queue drains; the first one set is kept.
  std::optional<grpc::Status> final_status;
  // The buffer of the write in flight. It stays here because gRPC reads it until OnWriteDone.
  grpc::ByteBuffer out;
};

void pump(const std::shared_ptr<CallState>& state);

class LocalReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // reactor is set before the first read, so pump has a reactor to write to by the time any
  // operation starts.
  explicit LocalReactor(std::shared_ptr<CallState> state) : state_(std::move(state)) {
    {
      std::lock_guard lock(state_->mu);
      state_->reactor = this;
    }
    StartRead(&state_->incoming);
  }

  void OnReadDone(bool ok) override;

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(state_->mu);
      state_->writing = false;
      if (!ok) state_->queue.clear();  // the caller is gone; OnCancel ends the call
    }
    // The next queued item, or the final status, follows only after this write is done.
    pump(state_);
  }

  void OnCancel() override {
    state_->cancel->store(true, std::memory_order_release);
    {
      std::lock_guard lock(state_->mu);
      state_->queue.clear();
      // Whatever was to come instead, the call ends cancelled.
      state_->final_status = grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled");
    }
    pump(state_);
  }

  void OnDone() override {
    {
      std::lock_guard lock(state_->mu);
      // With reactor null, pump does nothing from now on, so an operation that is still running
      // cannot reach the deleted reactor.
      state_->reactor = nullptr;
    }
    // Setting cancel lets a running operation see that the call is over and stop sending.
    state_->cancel->store(true, std::memory_order_release);
    state_->shared->leave(state_->number);
    delete this;
  }

  // finished keeps gRPC from being given a second status, whether from here or from pump.
  void finish_now(grpc::Status status) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->finished) return;
      state_->finished = true;
    }
    Finish(std::move(status));
  }

 private:
  void fault(grpc::Status status) { finish_now(std::move(status)); }
  bool read_request(const std::string& bytes);
  bool read_chunk(const std::string& bytes);
  void start_operation();

  std::shared_ptr<CallState> state_;
};

// Starts the next queued write, or gives gRPC the final status once the
// queue is empty. gRPC is never called with mu held.
void pump(const std::shared_ptr<CallState>& state) {
  LocalReactor* reactor = nullptr;
  bool write = false;
  std::optional<grpc::Status> status;
  {
    std::lock_guard lock(state->mu);
    // Nothing happens without a live reactor, after the status was given, or while a write is in
    // flight; OnWriteDone calls pump again.
    if (state->reactor == nullptr || state->finished || state->writing) return;
    if (!state->queue.empty()) {
      state->out = std::move(state->queue.front());
      state->queue.pop_front();
      state->writing = true;
      write = true;
    } else if (state->final_status) {
      // finished is set under mu before Finish, so no other thread can start a write or a second
      // Finish.
      state->finished = true;
      status = std::move(state->final_status);
    } else {
      return;
    }
    reactor = state->reactor;
  }
  if (write) {
    reactor->StartWrite(&state->out, grpc::WriteOptions().set_no_compression());
  } else {
    reactor->Finish(std::move(*status));
  }
}

void send(const std::shared_ptr<CallState>& state, const google::protobuf::Message& message) {
  {
    std::lock_guard lock(state->mu);
    // Once a final status is chosen, later messages are dropped, so nothing follows the status.
    if (state->finished || state->final_status) return;
    state->queue.push_back(protocol::encode_to_byte_buffer(message));
  }
  pump(state);
}

void end_with(const std::shared_ptr<CallState>& state, grpc::Status status) {
  {
    std::lock_guard lock(state->mu);
    // Only the first status set here is kept; OnCancel overwrites it in any case.
    if (state->final_status) return;
    state->final_status = std::move(status);
  }
  pump(state);
}

bool LocalReactor::read_request(const std::string& bytes) {
  const char* method = state_->method == Method::Call ? "Call" : "Run";
  // Call and Run accept exactly one message. A second one ends the call with INVALID_ARGUMENT
  // before any operation starts.
  if (state_->have_request) {
    fault(invalid(fmt::format("{} takes exactly one LocalRequest; a second message arrived.", method)));
    return false;
  }
  if (auto decoded = protocol::decode_into(state_->request, bytes); !decoded) {
    fault(invalid(fmt::format("The request is not a valid LocalRequest: {}.", decoded.error())));
    return false;
  }
  state_->have_request = true;
  return true;
}

bool LocalReactor::read_chunk(const std::string& bytes) {
  pb::LocalChunk chunk;
  if (auto decoded = protocol::decode_into(chunk, bytes); !decoded) {
    fault(invalid(fmt::format("The request item is not a valid LocalChunk: {}.", decoded.error())));
    return false;
  }
  // The chunk is decoded first, so a malformed item is reported as such even after the end marker.
  if (state_->params_ended) {
    fault(invalid("Nothing may follow the end of the parameters."));
    return false;
  }
  switch (chunk.item_case()) {
    case pb::LocalChunk::kHeader:
      if (state_->have_request) {
        fault(invalid("The request sent a second header."));
        return false;
      }
      // The header's params_json must be empty, because RunChunked parameters come only from the
      // chunks.
      if (!chunk.header().params_json().empty()) {
        fault(invalid("The header must not carry parameters; they follow it in chunks."));
        return false;
      }
      state_->request = std::move(*chunk.mutable_header());
      state_->have_request = true;
      return true;
    case pb::LocalChunk::kParamsChunk: {
      if (!state_->have_request) {
        fault(invalid("A parameter chunk arrived before the header."));
        return false;
      }
      const std::size_t size = chunk.params_chunk().size();
      // Each chunk holds 1 to kLocalChunkBytes bytes, so an empty chunk is refused too.
      if (size == 0 || size > kLocalChunkBytes) {
        fault(invalid(fmt::format("A parameter chunk must hold 1 to {} bytes; one of {} bytes arrived.",
                                  kLocalChunkBytes, size)));
        return false;
      }
      state_->params += chunk.params_chunk();
      return true;
    }
    case pb::LocalChunk::kParamsEnd:
      if (!state_->have_request) {
        fault(invalid("The end of the parameters arrived before the header."));
        return false;
      }
      if (!chunk.params_end()) {
        fault(invalid("The end of the parameters must be marked true."));
        return false;
      }
      state_->params_ended = true;
      return true;
    case pb::LocalChunk::ITEM_NOT_SET:
      break;
  }
  fault(invalid("A request item must carry a header, a parameter chunk or the end of the parameters."));
  return false;
}

void LocalReactor::OnReadDone(bool ok) {
  if (ok) {
    auto bytes = protocol::byte_buffer_bytes(state_->incoming);
    // incoming is cleared before the next StartRead reuses it.
    state_->incoming.Clear();
    if (!bytes) {
      fault(invalid(fmt::format("The request could not be read: {}.", bytes.error())));
      return;
    }
    const bool go_on = state_->method == Method::RunChunked ? read_chunk(*bytes) : read_request(*bytes);
    // A false return means fault has already finished the call, so no further read is started.
    if (go_on) StartRead(&state_->incoming);
    return;
  }
  // The request side ended: the caller's half-close, or a cancel.
  if (state_->cancel->load()) return;
  if (state_->method == Method::RunChunked) {
    if (!state_->have_request) return fault(invalid("The request ended before its header."));
    if (!state_->params_ended) return fault(invalid("The request ended before the end of its parameters."));
  } else if (!state_->have_request) {
    return fault(invalid("The call ended before its LocalRequest arrived."));
  }
  // Only a complete request reaches this point: the header and the end marker for RunChunked, or
  // the one LocalRequest otherwise.
  start_operation();
}

// Writes the answer the way the method carries it.
void answer(const std::shared_ptr<CallState>& state, const std::string& operation, const LocalJson& result) {
  // Dumps compact JSON that keeps non-ASCII text as UTF-8 and replaces invalid UTF-8, so dumping
  // does not throw on bad text.
  const std::string text = result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (state->method == Method::Call) {
    pb::LocalReply reply;
    reply.set_result_json(text);
    // Call carries the whole answer in one reply. A reply over kLocalMaxMessageBytes instead ends
    // the call RESOURCE_EXHAUSTED, with an entry count from answer_entries.
    if (reply.ByteSizeLong() > kLocalMaxMessageBytes) {
      end_with(state, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                   fmt::format("The answer to {} lists {} entries in {} bytes, more than one Call "
                                               "answer can carry ({} bytes); ask for a smaller part or use Run.",
                                               operation, answer_entries(result), text.size(), kLocalMaxMessageBytes)));
      return;
    }
    send(state, reply);
    end_with(state, grpc::Status::OK);
    return;
  }
  // Run and RunChunked send the answer whole if it fits in one chunk. Otherwise they send
  // kLocalChunkBytes pieces and then result_end, so text of 2.5 chunks makes three pieces and an
  // end.
  if (text.size() <= kLocalChunkBytes) {
    pb::LocalEvent event;
    event.set_whole_result(text);
    send(state, event);
  } else {
    for (std::size_t at = 0; at < text.size(); at += kLocalChunkBytes) {
      // A cancel stops queuing pieces, and OnCancel gives the status.
      if (state->cancel->load(std::memory_order_acquire)) return;
      pb::LocalEvent event;
      event.set_result_chunk(text.substr(at, kLocalChunkBytes));
      send(state, event);
    }
    pb::LocalEvent end;
    end.set_result_end(true);
    send(state, end);
  }
  end_with(state, grpc::Status::OK);
}

void run_operation(const std::shared_ptr<CallState>& state, const LocalOperation& operation) {
  const std::string& name = state->request.operation();
  // RunChunked takes its parameters from the joined chunks; the other methods take them from
  // params_json.
  std::string_view text = state->method == Method::RunChunked ? std::string_view(state->params)
                                                                : std::string_view(state->request.params_json());
  auto params = read_local_params(name, text);
  if (!params) {
    end_with(state, status_of(params.error()));
    return;
  }
  LocalCall call{state->shared->context, name,
                 std::vector<pb::LocalFolder>(state->request.folders().begin(), state->request.folders().end()),
                 std::move(*params), state->cancel, {}};
  if (state->method == Method::Call) {
    // Call has no stream for progress, so progress reports are dropped.
    call.progress = [](const LocalJson&) {};
  } else {
    // Run methods send each progress report as an event, kept in order with the result pieces
    // through the one queue.
    call.progress = [state](const LocalJson& progress) {
      pb::LocalEvent event;
      event.set_progress_json(progress.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      send(state, event);
    };
  }
  // result starts as an error, so it holds a value even if the operation throws; exceptions become
  // INTERNAL with the operation's name.
  LocalResult<LocalJson> result = std::unexpected(LocalError::internal("The operation did not run."));
  try {
    result = operation(call);
  } catch (const std::exception& e) {
    result = std::unexpected(LocalError::internal(fmt::format("The operation {} failed: {}.", name, e.what())));
  } catch (...) {
    result = std::unexpected(LocalError::internal(fmt::format("The operation {} failed.", name)));
  }
  // A cancelled call has nothing more to say: OnCancel gave its status.
  if (state->cancel->load(std::memory_order_acquire)) return;
  if (!result) {
    end_with(state, status_of(result.error()));
    return;
  }
  answer(state, name, *result);
}

void LocalReactor::start_operation() {
  // An unknown operation name ends the call INVALID_ARGUMENT without posting anything.
  const LocalOperation* operation = find_local_operation(state_->request.operation());
  if (operation == nullptr) {
    return fault(invalid(fmt::format("unknown operation: {}", state_->request.operation())));
  }
  auto shared = state_->shared;
  {
    std::lock_guard lock(shared->mu);
    // running goes up before the post, so stop counts an operation that is queued but not yet
    // begun.
    ++shared->running;
  }
  const bool posted = shared->executor->blocking().post([state = state_, operation] {
    // An operation cancelled while it was queued is skipped, but running still falls and idle is
    // signalled.
    if (!state->cancel->load(std::memory_order_acquire)) run_operation(state, *operation);
    LocalServerShared& s = *state->shared;
    {
      std::lock_guard lock(s.mu);
      --s.running;
    }
    s.idle.notify_all();
  });
  // When the pool refuses the post, the count is undone and the call ends UNAVAILABLE.
  if (!posted) {
    {
      std::lock_guard lock(shared->mu);
      --shared->running;
    }
    shared->idle.notify_all();
    fault(grpc::Status(grpc::StatusCode::UNAVAILABLE, "The agent is stopping and takes no more work."));
  }
}

// Paths that name no method of the service.
class UnknownMethodReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // Finishes at once, and OnDone frees it.
  UnknownMethodReactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

class LocalDispatcher final : public grpc::CallbackGenericService {
 public:
  explicit LocalDispatcher(std::shared_ptr<LocalServerShared> shared) : shared_(std::move(shared)) {}

  // gRPC calls this once per call, and the reactor deletes itself in OnDone.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    const auto method = method_of(context->method());
    if (!method) return new UnknownMethodReactor();
    auto state = std::make_shared<CallState>();
    state->shared = shared_;
    state->method = *method;
    // The call is numbered and registered with its cancel flag before its reactor starts reading.
    state->number = shared_->enter(state->cancel);
    return new LocalReactor(std::move(state));
  }

 private:
  std::shared_ptr<LocalServerShared> shared_;
};

}  // namespace

struct LocalCatalogServer::Impl {
  std::shared_ptr<LocalServerShared> shared;
  std::unique_ptr<LocalDispatcher> dispatcher;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<protocol::LocalSocketAcceptor> acceptor;
  // Makes stop run only once, whether it is called by the caller or by the destructor.
  std::once_flag stopped;
};

LocalCatalogServer::LocalCatalogServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops with no grace: live calls are cancelled, and the server shuts down without waiting for
// operations.
LocalCatalogServer::~LocalCatalogServer() { stop(std::chrono::milliseconds(0)); }

std::expected<std::unique_ptr<LocalCatalogServer>, std::string> LocalCatalogServer::start(
    LocalServiceContext context, base::Executor& executor, LocalCatalogOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->shared = std::make_shared<LocalServerShared>();
  impl->shared->context = std::move(context);
  impl->shared->executor = &executor;
  impl->dispatcher = std::make_unique<LocalDispatcher>(impl->shared);

  grpc::ServerBuilder builder;
  // Requests from the desktop on this computer have no size limit.
  builder.SetMaxReceiveMessageSize(-1);
  // Compression is off on both sides: gzip and deflate are not accepted and replies default to
  // none, matching the no-compression writes.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.RegisterCallbackGenericService(impl->dispatcher.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server) return std::unexpected(std::string("could not start the local catalogue server"));

  auto acceptor = protocol::LocalSocketAcceptor::start(*impl->server, options.socket_path, options.mode,
                                                       std::move(options.check), std::move(options.report));
  // If the socket cannot be served, the server built above is shut down before the error is
  // returned.
  if (!acceptor) {
    impl->server->Shutdown(std::chrono::system_clock::now());
    return std::unexpected(acceptor.error());
  }
  impl->acceptor = std::move(*acceptor);
  // A uid of -1 leaves the owner unchanged, so only the group changes. AT_SYMLINK_NOFOLLOW changes
  // the path itself rather than the target of a link.
  if (options.group &&
      ::fchownat(AT_FDCWD, options.socket_path.c_str(), static_cast<uid_t>(-1), *options.group, AT_SYMLINK_NOFOLLOW) !=
          0) {
    const int err = errno;
    impl->acceptor.reset();
    impl->server->Shutdown(std::chrono::system_clock::now());
    return std::unexpected(fmt::format("could not give {} to the service's group: {}", options.socket_path.string(),
                                       base::errno_text(err)));
  }
  return std::unique_ptr<LocalCatalogServer>(new LocalCatalogServer(std::move(impl)));
}

void LocalCatalogServer::stop(std::chrono::milliseconds grace) {
  std::call_once(impl_->stopped, [&] {
    impl_->acceptor->stop();
    LocalServerShared& shared = *impl_->shared;
    {
      std::unique_lock lock(shared.mu);
      // stopping makes enter cancel any call that arrives from now on. Every live call is
      // cancelled, and then stop waits up to grace for running to reach zero.
      shared.stopping = true;
      for (const auto& [number, cancel] : shared.live) cancel->store(true, std::memory_order_release);
      shared.idle.wait_for(lock, grace, [&] { return shared.running == 0; });
    }
    // gRPC then gets 100 ms to end the calls that remain before it cancels them.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    impl_->acceptor.reset();  // removes the socket file
  });
}

// After stop the acceptor is gone, so the count reads 0.
std::uint64_t LocalCatalogServer::refused() const { return impl_->acceptor ? impl_->acceptor->refused() : 0; }

LocalCatalogOptions local_catalog_options(const std::filesystem::path& data_dir, bool machine_wide) {
  LocalCatalogOptions options;
  options.socket_path = data_dir / "controller.sock";
  struct stat st {};
  // For a machine-wide agent whose data folder has a group other than this process's, the socket
  // gets that group and its members may connect. For example, folder group 20 and egid 0 give mode
  // 0660 and group 20.
  if (machine_wide && ::stat(data_dir.c_str(), &st) == 0 && st.st_gid != ::getegid()) {
    options.mode = 0660;
    options.group = st.st_gid;
    options.check = protocol::allow_uid_or_group(::geteuid(), st.st_gid);
  } else if (machine_wide) {
    options.mode = 0660;
    options.check = protocol::allow_uid_or_group(::geteuid(), ::getegid());
  } else {
    // Otherwise only this user may connect.
    options.mode = 0600;
    options.check = protocol::allow_only_uid(::geteuid());
  }
  return options;
}

}  // namespace morvane::agent
