// The transport choices, proven against the real gRPC and TLS libraries:
// a TLS server that asks for but does not require a client certificate and
// reads its fingerprint from the call; a client that pins the server by
// fingerprint under the name "morvane-agent"; a client that connects to an
// h2-only TLS server; and the same service on a Unix socket whose peers are
// checked before gRPC sees them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "morvane/agent/v1/agent_control.grpc.pb.h"
#include "morvane/base/files/file_util.h"
#include "morvane/protocol/control/control_server.h"
#include "morvane/protocol/transport/clock_check.h"
#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/transport/fingerprint.h"
#include "morvane/protocol/transport/generic_call.h"
#include "morvane/protocol/transport/local_socket_acceptor.h"
#include "morvane/protocol/transport/pinned_certificate.h"
#include "transport/test_certificates.h"
#include "wait_helpers.h"

extern char** environ;

namespace morvane::protocol {
namespace {

using testing_support::TestCertificate;
using test_support::eventually;

// Answers GetState with what the transport told it: the caller's certificate
// fingerprint (or "none"), the authority the client named, and the clock gate.
class StateService final : public pb::AgentControl::Service {
 public:
  grpc::Status GetState(grpc::ServerContext* context, const pb::StateRequest* request,
                        pb::AgentState* answer) override {
    if (auto clock = check_request_clock(find_clock_header(context->client_metadata()), unix_time_ms()); !clock) {
      return clock.error().status();
    }
    if (auto protocol = check_request_protocol(request->protocol()); !protocol) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, protocol.error());
    }
    const auto certs = context->auth_context()->FindPropertyValues("x509_pem_cert");
    if (certs.empty()) {
      answer->set_agent_id("none");
    } else {
      const auto fp = certificate_fingerprint_from_pem(std::string_view(certs.front().data(), certs.front().size()));
      answer->set_agent_id(fp ? fingerprint_hex(*fp) : "unreadable");
    }
    const grpc::string_ref authority = context->ExperimentalGetAuthority();
    answer->set_hostname(std::string(authority.data(), authority.size()));
    *answer->mutable_protocol() = served_protocol_range();
    return grpc::Status::OK;
  }
};

struct Certificates {
  base::TempDir dir;
  TestCertificate server;  // self-signed for "morvane-agent"
  TestCertificate ca;      // signs console certificates
  TestCertificate client;
};

Certificates make_certificates() {
  auto dir = base::TempDir::create("transport");
  EXPECT_TRUE(dir.has_value());
  auto server = testing_support::make_self_signed(dir->path(), "server", "morvane-agent");
  auto ca = testing_support::make_self_signed(dir->path(), "ca", "console-ca");
  auto client = testing_support::make_client(dir->path(), "client", "ca");
  EXPECT_TRUE(server && ca && client) << (server ? "" : server.error()) << (ca ? "" : ca.error())
                                      << (client ? "" : client.error());
  return Certificates{std::move(*dir), *server, *ca, *client};
}

Fingerprint fingerprint_of(const TestCertificate& cert) {
  auto fp = certificate_fingerprint_from_pem(cert.certificate_pem);
  EXPECT_TRUE(fp.has_value());
  return fp.value_or(Fingerprint{});
}

struct TlsServer {
  StateService service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

std::unique_ptr<TlsServer> start_tls_server(const Certificates& certs) {
  auto out = std::make_unique<TlsServer>();
  // The agent listener's credentials: client certificates asked for,
  // checked against the console CA when given, never required.
  const auto credentials = agent_server_credentials(
      ServerTlsMaterial{certs.ca.certificate_pem, certs.server.certificate_pem, certs.server.private_key_pem});
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort("127.0.0.1:0", credentials, &out->port);
  builder.RegisterService(&out->service);
  out->server = builder.BuildAndStart();
  EXPECT_NE(out->server, nullptr);
  EXPECT_GT(out->port, 0);
  return out;
}

grpc::Status get_state(const std::shared_ptr<grpc::Channel>& channel, pb::AgentState& answer,
                       std::optional<std::string> clock = std::nullopt) {
  auto stub = pb::AgentControl::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  if (clock) context.AddMetadata(std::string(kClockHeader), *clock);
  pb::StateRequest request;
  request.set_console_id("console");
  request.set_protocol(kProtocolVersion);
  return stub->GetState(&context, request, &answer);
}

TEST(Transport, TlsServerReadsAnOptionalClientCertificate) {
  const Certificates certs = make_certificates();
  auto server = start_tls_server(certs);
  const std::string target = "127.0.0.1:" + std::to_string(server->port);

  // Enrolment comes without a client certificate.
  {
    auto channel = grpc::CreateCustomChannel(
        target, agent_channel_credentials(fingerprint_of(certs.server), nullptr), agent_channel_arguments());
    pb::AgentState answer;
    const auto status = get_state(channel, answer);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(answer.agent_id(), "none");
    EXPECT_EQ(answer.hostname(), "morvane-agent");
  }
  // A paired console presents the certificate the agent issued; the server reads its SHA-256.
  {
    const ClientIdentity identity{certs.client.certificate_pem, certs.client.private_key_pem};
    auto channel = grpc::CreateCustomChannel(
        target, agent_channel_credentials(fingerprint_of(certs.server), &identity), agent_channel_arguments());
    pb::AgentState answer;
    const auto status = get_state(channel, answer, clock_header_value(unix_time_ms()));
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(answer.agent_id(), fingerprint_hex(fingerprint_of(certs.client)));

    // The clock gate over a real call.
    const auto skewed = get_state(channel, answer, "0");
    EXPECT_EQ(skewed.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(skewed.error_message().rfind("clock skew too large: ", 0), 0u) << skewed.error_message();
    const auto malformed = get_state(channel, answer, "1.5");
    EXPECT_EQ(malformed.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(malformed.error_message(), "malformed clock header");
  }
  server->server->Shutdown();
}

TEST(Transport, PinningRefusesAnyOtherServerCertificate) {
  const Certificates certs = make_certificates();
  auto server = start_tls_server(certs);
  Fingerprint wrong = fingerprint_of(certs.server);
  wrong[0] ^= 0x80;
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server->port),
                                           agent_channel_credentials(wrong, nullptr), agent_channel_arguments());
  pb::AgentState answer;
  const auto status = get_state(channel, answer);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_TRUE(answer.agent_id().empty());
  server->server->Shutdown();

  auto bad_text = PinnedCertificate::from_text("abc");
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error(), "fingerprint must be hexadecimal");
}

int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// "openssl s_server -alpn h2" offers only h2. gRPC 1.51 offers "grpc-exp, h2";
// two 1.51 peers settle on "grpc-exp", and against an h2-only server the
// client takes h2 and goes on speaking HTTP/2. (The channel never turns
// ready here: s_server answers no HTTP/2 settings.)
TEST(Transport, ClientConnectsToAnH2OnlyServer) {
  const Certificates certs = make_certificates();
  const int port = free_tcp_port();
  const auto log_path = certs.dir.path() / "s_server.log";
  const std::string accept = "127.0.0.1:" + std::to_string(port);
  const std::string cert = (certs.dir.path() / "server.pem").string();
  const std::string key = (certs.dir.path() / "server-key.pem").string();
  std::vector<std::string> args = {"stdbuf", "-o0", MORVANE_OPENSSL_COMMAND, "s_server", "-accept", accept,
                                   "-cert",  cert,  "-key",  key, "-alpn", "h2"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // s_server ends when its standard input closes, so the test holds it open.
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "stdbuf", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);

  int status = 0;
  auto log = [&] { return base::read_file(log_path).value_or(""); };
  eventually([&] { return log().find("ACCEPT") != std::string::npos; });
  ASSERT_NE(log().find("ACCEPT"), std::string::npos) << log();

  {
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                             agent_channel_credentials(fingerprint_of(certs.server), nullptr),
                                             agent_channel_arguments());
    // A call in flight drives the connection attempt (an idle channel only
    // makes progress on gRPC's slow background poll).
    std::thread call([&] {
      pb::AgentState answer;
      const auto status = get_state(channel, answer);
      EXPECT_FALSE(status.ok());  // s_server speaks no gRPC
    });
    eventually([&] { return log().find("PRI * HTTP/2.0") != std::string::npos; }, std::chrono::seconds(20));
    // Ends s_server while the connection is still open (it only reads its
    // input while serving one).
    ::close(input[1]);
    eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0; });
    call.join();
  }
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string output = log();
  EXPECT_NE(output.find("ALPN protocols advertised by the client: grpc-exp, h2"), std::string::npos) << output;
  EXPECT_NE(output.find("ALPN protocols selected: h2"), std::string::npos) << output;
  // The HTTP/2 connection preface arrived through the TLS session.
  EXPECT_NE(output.find("PRI * HTTP/2.0"), std::string::npos) << output;
}

TEST(Transport, UnixSocketPeersAreCheckedBeforeGrpcSeesThem) {
  auto dir = base::TempDir::create("local-socket");
  ASSERT_TRUE(dir.has_value());
  const auto socket_path = dir->path() / "controller.sock";
  StateService service;
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  std::vector<PeerCredentials> seen;
  std::mutex seen_mutex;
  bool admit = true;
  auto acceptor = LocalSocketAcceptor::start(*server, socket_path, 0600, [&](const PeerCredentials& peer) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(peer);
    return admit && peer.uid == ::getuid();
  });
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error();
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second server on the same live socket is refused.
  auto second = LocalSocketAcceptor::start(*server, socket_path, 0600, allow_only_uid(::getuid()));
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("already serves"), std::string::npos) << second.error();

  {
    auto channel = grpc::CreateChannel("unix:" + socket_path.string(), grpc::InsecureChannelCredentials());
    pb::AgentState answer;
    const auto status = get_state(channel, answer);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(answer.agent_id(), "none");
  }
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().uid, ::getuid());
    EXPECT_EQ(seen.front().pid, ::getpid());
    admit = false;
  }
  {
    // A peer the check refuses never reaches the service.
    auto channel = grpc::CreateChannel("unix:" + socket_path.string(), grpc::InsecureChannelCredentials());
    auto stub = pb::AgentControl::NewStub(channel);
    grpc::ClientContext context;
    // Generous bounds: on a loaded machine the connection attempt itself can
    // take seconds, and the refusal must have been counted, not timed out.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pb::StateRequest request;
    pb::AgentState answer;
    const auto status = stub->GetState(&context, request, &answer);
    EXPECT_FALSE(status.ok());
    eventually([&] { return (*acceptor)->refused() != 0; }, std::chrono::seconds(30));
    EXPECT_GE((*acceptor)->refused(), 1u);
  }
  {
    // The generic stub with the strict decoder: the same answer read as the
    // message it is, then as a message whose field 1 is a flag.
    std::lock_guard lock(seen_mutex);
    admit = true;
  }
  {
    grpc::GenericStub stub(grpc::CreateChannel("unix:" + socket_path.string(), grpc::InsecureChannelCredentials()));
    pb::StateRequest request;
    request.set_protocol(kProtocolVersion);
    grpc::ClientContext context;
    auto state = unary_call<pb::AgentState>(stub, context, agent_control_path("GetState"), request);
    ASSERT_TRUE(state.has_value()) << state.error().error_message();
    EXPECT_EQ(state->agent_id(), "none");

    grpc::ClientContext again;
    auto damaged = unary_call<pb::ProcessingState>(stub, again, agent_control_path("GetState"), request);
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(damaged.error().error_message(),
              "failed to decode Protobuf message: ProcessingState.paused: "
              "invalid wire type: LengthDelimited (expected Varint)");

    grpc::ClientContext unknown;
    auto missing = unary_call<pb::AgentState>(stub, unknown, agent_control_path("NoSuchMethod"), request);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  acceptor->reset();
  EXPECT_NE(::lstat(socket_path.c_str(), &st), 0);  // the socket file is gone
  server->Shutdown();
}

}  // namespace
}  // namespace morvane::protocol
