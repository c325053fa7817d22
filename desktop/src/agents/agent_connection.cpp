// Opening the console database and one pinned connection to an agent.
//
// gRPC decides most of the connection itself; what callers rely on is kept
// here: the certificate and key are checked with OpenSSL before dialling
// (gRPC would only fail at the handshake), the channel is private to this
// operation (its own subchannel pool, no proxy, no retries, no reconnect
// inside the attempt), and the one attempt must reach READY within the
// connect limit. The cause of a failed attempt is gRPC's last connect
// error, which a fail-fast call on the failed channel yields.
#include "morvane/desktop/agents/agent_connection.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/generic/generic_stub.h>

#include "morvane/base/files/file_util.h"
#include "morvane/base/text/utf8.h"
#include "morvane/desktop/agents/agent_endpoint.h"
#include "morvane/desktop/agents/controller_errors.h"
#include "morvane/desktop/library/console_database.h"
#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/transport/fingerprint.h"
#include "morvane/protocol/transport/pinned_certificate.h"

namespace morvane::desktop {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Whether the texts hold a certificate and a private key OpenSSL can use.
bool usable_identity(const std::string& certificate_pem, const std::string& key_pem) {
  std::unique_ptr<BIO, BioDeleter> cert_bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  std::unique_ptr<BIO, BioDeleter> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!cert_bio || !key_bio) return false;
  X509* certificate = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  const bool usable = certificate != nullptr && key != nullptr;
  X509_free(certificate);
  EVP_PKEY_free(key);
  return usable;
}

// Adds each cause that the text built so far does not already hold.
void add_cause(std::string& reason, std::string_view cause) {
  if (cause.empty() || reason.find(cause) != std::string::npos) return;
  reason += ": ";
  reason += cause;
}

grpc::ChannelArguments connection_arguments(std::chrono::milliseconds connect_limit) {
  grpc::ChannelArguments args = protocol::agent_channel_arguments();
  args.SetMaxReceiveMessageSize(kMaxAnswerBytes);
  args.SetMaxSendMessageSize(-1);
  // Identity only: nothing compressed is sent, offered or accepted.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A connection of its own, never shared with another operation's channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // One attempt: the connect timeout spans it, and no second attempt starts
  // within the operation.
  const int limit_ms = static_cast<int>(connect_limit.count());
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, limit_ms);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 3'600'000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 3'600'000);
  return args;
}

// gRPC's last connect error: a fail-fast call on a failed channel ends at
// once with it, without sending anything.
std::string last_connect_error(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_wait_for_ready(false);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  grpc::CompletionQueue queue;
  grpc::ByteBuffer none;
  auto call = stub.PrepareUnaryCall(&context, protocol::agent_control_path("GetState"), none, &queue);
  grpc::ByteBuffer answer;
  grpc::Status status;
  call->StartCall();
  call->Finish(&answer, &status, &answer);
  void* tag = nullptr;
  bool ok = false;
  queue.Next(&tag, &ok);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  return status.error_message();
}

}  // namespace

std::expected<catalog::Database, std::string> open_controller_db(const std::filesystem::path& data_folder) {
  auto db = open_controller_db_for_libraries(data_folder);
  if (!db) return std::unexpected(database_text(db.error()));
  if (auto wal = db->execute("PRAGMA journal_mode=WAL;"); !wal) return std::unexpected(database_text(wal.error()));
  return std::move(*db);
}

std::expected<AgentConnectionFacts, std::string> load_agent_connection(catalog::Database& db,
                                                                       std::string_view agent_id) {
  auto stmt = db.prepare(
      "SELECT console_id, endpoint, fingerprint, client_cert_pem, key_path, data_version, client_cert_expires_at "
      "FROM agents WHERE agent_id = ?1");
  if (!stmt) return std::unexpected(database_text(stmt.error()));
  stmt->bind(1, agent_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(database_text(row.error()));
  if (!*row) return std::unexpected(std::string(kNoRowsText));

  AgentConnectionFacts facts;
  std::string* texts[] = {&facts.console_id, &facts.endpoint, &facts.fingerprint, &facts.client_cert_pem,
                          &facts.key_path};
  for (int col = 0; col < 5; ++col) {
    auto text = stmt->get<std::string>(col);
    if (!text) return std::unexpected(database_text(text.error()));
    *texts[col] = std::move(*text);
  }
  auto version = stmt->get<std::int64_t>(5);
  if (!version) return std::unexpected(database_text(version.error()));
  facts.data_version = *version < 0 ? 0 : static_cast<std::uint64_t>(*version);
  auto expires = stmt->get<std::int64_t>(6);
  if (!expires) return std::unexpected(database_text(expires.error()));
  facts.client_cert_expires_at = *expires;
  return facts;
}

bool AgentConnection::ready() const {
  return channel_ && channel_->GetState(false) == GRPC_CHANNEL_READY;
}

std::expected<AgentConnection, std::string> connect_agent(const AgentConnectionFacts& facts,
                                                          const ConnectOptions& options) {
  auto pinned = protocol::parse_fingerprint_hex(facts.fingerprint);
  if (!pinned) return std::unexpected(std::move(pinned.error()));

  std::optional<protocol::ClientIdentity> identity;
  if (options.present_client_certificate) {
    auto key = base::read_file(facts.key_path);
    if (!key) return std::unexpected("cannot read console key: " + key.error());
    if (!base::is_valid_utf8(*key)) {
      return std::unexpected(std::string("cannot read console key: stream did not contain valid UTF-8"));
    }
    identity = protocol::ClientIdentity{facts.client_cert_pem, std::move(*key)};
  }

  auto endpoint = parse_agent_endpoint(facts.endpoint);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));

  if (identity && !usable_identity(identity->certificate_pem, identity->private_key_pem)) {
    return std::unexpected(std::string(kTransportError));
  }

  auto refused = std::make_shared<std::atomic<bool>>(false);
  auto channel = grpc::CreateCustomChannel(
      endpoint->target(), protocol::agent_channel_credentials(*pinned, identity ? &*identity : nullptr, refused),
      connection_arguments(options.connect_limit));

  const auto deadline = std::chrono::system_clock::now() + options.connect_limit;
  auto failed = [&](std::string_view cause) {
    std::string reason(kTransportError);
    add_cause(reason, cause);
    if (refused->load()) add_cause(reason, protocol::kFingerprintMismatch);
    return std::unexpected("cannot connect to agent " + facts.endpoint + ": " + reason);
  };
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return failed(last_connect_error(channel));
    }
    if (!channel->WaitForStateChange(state, deadline)) {
      return failed("no connection within " + std::to_string(options.connect_limit.count()) + " ms");
    }
    state = channel->GetState(false);
  }
  return AgentConnection(std::move(channel), options.call_time_limit);
}

}  // namespace morvane::desktop
