#include "morvane/protocol/control/control_server.h"

#include <atomic>
#include <mutex>
#include <optional>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/server_builder.h>

#include "morvane/base/executor/executor.h"
#include "morvane/protocol/control/control_routes.h"
#include "morvane/protocol/messages/codec.h"

// Where grpc++ answers before our code sees a call, so the texts are its own:
// - a request message above the receive limit: RESOURCE_EXHAUSTED;
// - a request with "grpc-encoding" gzip or deflate (both disabled):
//   UNIMPLEMENTED, and any other unknown encoding likewise;
// - framing faults (compressed flag without an encoding, a flag other than
//   0 and 1, a body cut inside a frame): grpc core's own statuses;
// - a caller's deadline: the caller sees DEADLINE_EXCEEDED, while the server
//   side sees the call cancelled;
// - a presented client certificate that does not chain to the agent's CA
//   fails the TLS handshake (UNAVAILABLE for the caller), and an empty
//   client chain cannot be produced through TLS at all;
// - grpc++ 1.51 offers ALPN "grpc-exp, h2" and has no setting for h2 alone.

namespace morvane::protocol {
namespace {

std::optional<std::string> pem_to_der(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::nullopt;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return std::nullopt;
  std::optional<std::string> der;
  const int len = i2d_X509(cert, nullptr);
  if (len > 0) {
    std::string bytes(static_cast<std::size_t>(len), '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    if (i2d_X509(cert, &out) == len) der = std::move(bytes);
  }
  X509_free(cert);
  return der;
}

// Names that the transport writes itself; a body's answer metadata never
// carries them.
bool reserved_metadata(std::string_view key) {
  return key == "te" || key == "user-agent" || key == "content-type" || key == "grpc-message" ||
         key == "grpc-message-type" || key == "grpc-status";
}

std::string encoded_too_large(std::size_t found) {
  return "Error, encoded message length too large: found " + std::to_string(found) +
         " bytes, the limit is: " + std::to_string(kMaxAnswerMessageBytes) + " bytes";
}

struct ServerShared {
  std::shared_ptr<AgentControlService> service;
  base::Executor* executor = nullptr;
  std::atomic<std::uint64_t> next_task_id{1};
};

class CallReactor;

// One routed call. The reactor belongs to gRPC's threads, the body and the
// stream pulls to the blocking pool; this state joins them. The reactor
// pointer is cleared when gRPC is done with the call, so a body that
// finishes later has its answer dropped.
struct CallState {
  std::mutex mu;
  CallReactor* reactor = nullptr;  // guarded by mu
  bool finished = false;           // Finish (or write-and-finish) issued; guarded by mu
  bool write_pending = false;      // guarded by mu
  std::optional<grpc::Status> finish_after_write;  // guarded by mu
  bool source_cancelled = false;   // guarded by mu

  std::shared_ptr<ServerShared> shared;
  grpc::GenericCallbackServerContext* context = nullptr;
  const ControlRoute* route = nullptr;
  std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
  CallContext call;
  std::unique_ptr<google::protobuf::Message> request;
  std::unique_ptr<BlobChunkSource> source;  // set once by the body's task, before the first pull
  grpc::ByteBuffer out;                      // the message being written
};

void finish(const std::shared_ptr<CallState>& state, grpc::Status status);
bool start_write(const std::shared_ptr<CallState>& state, grpc::ByteBuffer bytes, bool last);
void post_pull(const std::shared_ptr<CallState>& state);

class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit CallReactor(std::shared_ptr<CallState> state) : state_(std::move(state)) {
    {
      std::lock_guard lock(state_->mu);
      state_->reactor = this;
    }
    StartRead(&incoming_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The request side ended: half-close after the message, or a cancel.
      if (state_->cancel_flag->load()) return;  // OnCancel finishes the call
      if (!state_->request) {
        finish(state_, grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      } else {
        start_body();
      }
      return;
    }
    auto bytes = byte_buffer_bytes(incoming_);
    incoming_.Clear();
    if (!bytes) {
      finish(state_, decode_failure_status(bytes.error()));
      return;
    }
    // Only the first message is the request; later ones must decode too and
    // are then dropped.
    auto message = state_->route->new_request();
    if (auto decoded = decode_into(*message, *bytes); !decoded) {
      finish(state_, decode_failure_status(decoded.error()));
      return;
    }
    if (!state_->request) state_->request = std::move(message);
    StartRead(&incoming_);
  }

  void OnWriteDone(bool ok) override {
    std::optional<grpc::Status> deferred;
    {
      std::lock_guard lock(state_->mu);
      state_->write_pending = false;
      deferred = std::move(state_->finish_after_write);
      state_->finish_after_write.reset();
    }
    if (deferred) {
      finish(state_, std::move(*deferred));
    } else if (!ok) {
      finish(state_, grpc::Status(grpc::StatusCode::CANCELLED, "the caller went away"));
    } else {
      post_pull(state_);
    }
  }

  void OnCancel() override {
    state_->cancel_flag->store(true, std::memory_order_release);
    BlobChunkSource* source = nullptr;
    {
      std::lock_guard lock(state_->mu);
      if (state_->source && !state_->source_cancelled) {
        state_->source_cancelled = true;
        source = state_->source.get();
      }
    }
    if (source != nullptr) source->cancel();
    finish(state_, grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled"));
  }

  void OnDone() override {
    {
      std::lock_guard lock(state_->mu);
      state_->reactor = nullptr;
    }
    delete this;
  }

 private:
  void start_body();

  std::shared_ptr<CallState> state_;
  grpc::ByteBuffer incoming_;
};

void finish(const std::shared_ptr<CallState>& state, grpc::Status status) {
  CallReactor* reactor = nullptr;
  {
    std::lock_guard lock(state->mu);
    if (state->finished || state->reactor == nullptr) return;
    if (state->write_pending) {
      // gRPC takes the status once the write in flight is done.
      if (!state->finish_after_write) state->finish_after_write = std::move(status);
      return;
    }
    state->finished = true;
    reactor = state->reactor;
  }
  // Alive: gRPC ends a call only after its Finish, and this is the one.
  reactor->Finish(std::move(status));
}

bool start_write(const std::shared_ptr<CallState>& state, grpc::ByteBuffer bytes, bool last) {
  CallReactor* reactor = nullptr;
  {
    std::lock_guard lock(state->mu);
    if (state->finished || state->write_pending || state->reactor == nullptr) return false;
    if (last) {
      state->finished = true;
    } else {
      state->write_pending = true;
    }
    state->out = std::move(bytes);
    reactor = state->reactor;
  }
  const auto options = grpc::WriteOptions().set_no_compression();
  if (last) {
    reactor->StartWriteAndFinish(&state->out, options, grpc::Status::OK);
  } else {
    reactor->StartWrite(&state->out, options);
  }
  return true;
}

// Answer metadata goes into the header block, so it is added before the
// first write or the Finish.
void add_answer_metadata(const std::shared_ptr<CallState>& state, const AnswerMetadata& metadata) {
  if (metadata.empty()) return;
  std::lock_guard lock(state->mu);
  if (state->finished || state->reactor == nullptr) return;
  for (const auto& [key, value] : metadata) {
    if (!reserved_metadata(key)) state->context->AddInitialMetadata(key, value);
  }
}

// Runs `work` on the blocking pool; a throw ends the call with the task's
// failure status.
template <class Work>
void post_task(const std::shared_ptr<CallState>& state, Work work) {
  const std::uint64_t task_id = state->shared->next_task_id.fetch_add(1);
  const bool posted = state->shared->executor->blocking().post([state, task_id, work = std::move(work)]() mutable {
    if (state->cancel_flag->load(std::memory_order_acquire)) return;
    try {
      work();
    } catch (...) {
      finish(state, join_error_status(current_exception_failure(task_id)));
    }
  });
  if (!posted) {
    finish(state, grpc::Status(grpc::StatusCode::INTERNAL,
                               "task " + std::to_string(task_id) + " could not be started: no thread can run it"));
  }
}

// Takes one item from the stream's source and writes it; the next pull is
// posted when that write is done, so the caller's pace drives the source.
void pull_one(const std::shared_ptr<CallState>& state) {
  auto item = state->source->next();
  if (!item) {
    finish(state, std::move(item.error()));
    return;
  }
  if (!item->has_value()) {
    finish(state, grpc::Status::OK);
    return;
  }
  std::string bytes = encode_message(**item);
  if (bytes.size() > kMaxAnswerMessageBytes) {
    finish(state, grpc::Status(grpc::StatusCode::OUT_OF_RANGE, encoded_too_large(bytes.size())));
    return;
  }
  start_write(state, to_byte_buffer(bytes), false);
}

void post_pull(const std::shared_ptr<CallState>& state) {
  post_task(state, [state] { pull_one(state); });
}

void CallReactor::start_body() {
  post_task(state_, [state = state_] {
    AgentControlService& service = *state->shared->service;
    if (state->route->shape == CallShape::Unary) {
      auto reply = state->route->run_unary(service, state->call, *state->request);
      if (!reply) {
        finish(state, std::move(reply.error()));
      } else if (reply->bytes.size() > kMaxAnswerMessageBytes) {
        finish(state, grpc::Status(grpc::StatusCode::OUT_OF_RANGE, encoded_too_large(reply->bytes.size())));
      } else {
        add_answer_metadata(state, reply->metadata);
        start_write(state, to_byte_buffer(reply->bytes), true);
      }
      return;
    }
    auto stream = state->route->run_stream(service, state->call, *state->request);
    if (!stream) {
      finish(state, std::move(stream.error()));
      return;
    }
    if (!stream->source) {
      finish(state, grpc::Status::OK);
      return;
    }
    add_answer_metadata(state, stream->metadata);
    {
      std::lock_guard lock(state->mu);
      state->source = std::move(stream->source);
    }
    // A cancel that came while the body ran did not reach the source.
    if (state->cancel_flag->load(std::memory_order_acquire)) return;
    pull_one(state);
  });
}

// Paths that name no method get Unimplemented with no message, without
// their body being read.
class UnknownMethodReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnknownMethodReactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

CallContext call_context(grpc::GenericCallbackServerContext& context, const ControlRoute& route,
                         std::shared_ptr<const std::atomic<bool>> cancel_flag) {
  CallContext call;
  call.method = std::string(route.method);
  for (const auto& [key, value] : context.client_metadata()) {
    call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  if (const auto auth = context.auth_context()) {
    const auto certs = auth->FindPropertyValues("x509_pem_cert");
    if (!certs.empty()) call.client_certificate_der = pem_to_der(std::string_view(certs.front().data(), certs.front().size()));
  }
  call.peer = context.peer();
  call.cancel_flag = std::move(cancel_flag);
  return call;
}

class ControlDispatcher final : public grpc::CallbackGenericService {
 public:
  explicit ControlDispatcher(std::shared_ptr<ServerShared> shared) : shared_(std::move(shared)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    const ControlRoute* route = find_control_route(context->method());
    if (route == nullptr) return new UnknownMethodReactor();
    auto state = std::make_shared<CallState>();
    state->shared = shared_;
    state->context = context;
    state->route = route;
    state->call = call_context(*context, *route, state->cancel_flag);
    return new CallReactor(std::move(state));
  }

 private:
  std::shared_ptr<ServerShared> shared_;
};

}  // namespace

std::shared_ptr<grpc::ServerCredentials> agent_server_credentials(const ServerTlsMaterial& tls) {
  std::vector<grpc::experimental::IdentityKeyCertPair> identity{
      {tls.server_private_key_pem, tls.server_certificate_pem}};
  auto provider =
      std::make_shared<grpc::experimental::StaticDataCertificateProvider>(tls.ca_certificate_pem, identity);
  grpc::experimental::TlsServerCredentialsOptions options(provider);
  options.watch_root_certs();
  options.watch_identity_key_cert_pairs();
  // Asked for, checked against the agent's CA when given, never required:
  // an enrolling console has no certificate yet.
  options.set_cert_request_type(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY);
  return grpc::experimental::TlsServerCredentials(options);
}

struct ControlServer::Impl {
  std::shared_ptr<ServerShared> shared;
  std::unique_ptr<ControlDispatcher> dispatcher;
  std::unique_ptr<grpc::Server> server;
  std::once_flag shut;
};

ControlServer::ControlServer(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

ControlServer::~ControlServer() { shutdown(); }

std::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::start(
    const std::string& address, const ServerTlsMaterial& tls, std::shared_ptr<AgentControlService> service,
    base::Executor& executor) {
  auto impl = std::make_unique<Impl>();
  impl->shared = std::make_shared<ServerShared>();
  impl->shared->service = std::move(service);
  impl->shared->executor = &executor;
  impl->dispatcher = std::make_unique<ControlDispatcher>(impl->shared);

  int port = 0;
  grpc::ServerBuilder builder;
  // A port that another program holds must fail at bind.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, agent_server_credentials(tls), &port);
  builder.SetMaxReceiveMessageSize(kMaxRequestMessageBytes);
  // No compression either way: a compressed request is refused by gRPC.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  builder.RegisterCallbackGenericService(impl->dispatcher.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || port == 0) {
    if (impl->server) impl->server->Shutdown();
    return std::unexpected("The agent could not listen on " + address + ".");
  }
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl), port));
}

void ControlServer::shutdown(std::chrono::milliseconds grace) {
  std::call_once(impl_->shut, [&] {
    // After the grace, gRPC cancels what is left; each call's OnCancel
    // finishes it at once, so this never waits for a body.
    impl_->server->Shutdown(std::chrono::system_clock::now() + grace);
    impl_->server->Wait();
  });
}

}  // namespace morvane::protocol
