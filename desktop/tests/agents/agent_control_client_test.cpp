// The client layer against a scripted TLS HTTP/2 server that answers what a
// well-behaved agent never sends: each case sets the code gRPC gives beside
// the code the protocol's own client would give, and where the two would
// sort a failure differently into final and transient, the client layer maps
// gRPC's code.
#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

#include "morvane/base/files/file_util.h"
#include "morvane/base/text/hex.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/agent_control_client.h"
#include "support/scripted_server.h"
#include "support/tcp_relay.h"

namespace morvane::desktop {
namespace {

using grpc::StatusCode;
using testing::ScriptedServer;
using testing::ServerCertificate;

// Codes a caller treats as final; every other failure is worth a retry.
bool is_final(StatusCode code) {
  switch (code) {
    case StatusCode::INVALID_ARGUMENT:
    case StatusCode::NOT_FOUND:
    case StatusCode::ALREADY_EXISTS:
    case StatusCode::PERMISSION_DENIED:
    case StatusCode::FAILED_PRECONDITION:
    case StatusCode::OUT_OF_RANGE:
    case StatusCode::UNAUTHENTICATED:
    case StatusCode::UNIMPLEMENTED:
      return true;
    default:
      return false;
  }
}

std::string hex(std::string_view bytes) {
  return base::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The request carries the answer the server should send back.
pb::ScanRequest carrying(std::string_view answer_bytes) {
  pb::ScanRequest request;
  request.set_console_id(hex(answer_bytes));
  return request;
}

class AgentClientScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("agent-client");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
  }
  std::filesystem::path dir() const { return tmp_->path(); }

  AgentConnectionFacts facts_for(const ScriptedServer& server, const ServerCertificate& pinned) const {
    AgentConnectionFacts facts;
    facts.console_id = "console";
    facts.endpoint = server.endpoint();
    facts.fingerprint = pinned.fingerprint;
    return facts;
  }

  std::expected<AgentConnection, std::string> connect(const ScriptedServer& server, const ServerCertificate& pinned,
                                                      std::chrono::milliseconds call_limit = kCheckCallLimit) {
    return connect_agent(facts_for(server, pinned),
                         {.call_time_limit = call_limit, .present_client_certificate = false});
  }

  std::optional<base::TempDir> tmp_;
};

TEST_F(AgentClientScriptedTest, AnswersBesideTheProtocolsOwnCodes) {
  const auto certificate = testing::make_server_certificate(dir(), "agent", "morvane-agent");
  ScriptedServer server(dir(), certificate);

  pb::CommandReceipt receipt;
  receipt.set_request_id("r-1");
  receipt.set_accepted(true);
  const std::string receipt_bytes = receipt.SerializeAsString();

  struct Case {
    std::string method;
    std::string answer;   // bytes the server sends back, where the case uses them
    StatusCode grpc;      // what gRPC makes of it
    StatusCode protocol;  // what the protocol's own client makes of it
    StatusCode client;    // what this client layer answers
    std::string message;  // its message ("" for a success)
  };
  const std::vector<Case> cases = {
      {"Answer", receipt_bytes, StatusCode::OK, StatusCode::OK, StatusCode::OK, ""},
      {"TrailersOnly", "", StatusCode::NOT_FOUND, StatusCode::NOT_FOUND, StatusCode::NOT_FOUND, "no such folder"},
      {"AnswerThenFail", receipt_bytes, StatusCode::FAILED_PRECONDITION, StatusCode::FAILED_PRECONDITION,
       StatusCode::FAILED_PRECONDITION, "folder went away"},
      {"NoStatus200", receipt_bytes, StatusCode::UNKNOWN, StatusCode::UNKNOWN, StatusCode::UNKNOWN, "*"},
      {"NoStatus404", receipt_bytes, StatusCode::UNIMPLEMENTED, StatusCode::UNIMPLEMENTED, StatusCode::UNIMPLEMENTED,
       "*"},
      {"NoStatus503", receipt_bytes, StatusCode::UNAVAILABLE, StatusCode::UNAVAILABLE, StatusCode::UNAVAILABLE, "*"},
      // gRPC reads a flag 1 without an encoding as uncompressed, where the
      // protocol's client refuses it: the answer is whole either way.
      {"Compressed1", receipt_bytes, StatusCode::OK, StatusCode::INTERNAL, StatusCode::OK, ""},
      // gRPC ends these with OK and no message; the client layer reports
      // the missing answer as the protocol's client does.
      {"Compressed2", receipt_bytes, StatusCode::OK, StatusCode::INTERNAL, StatusCode::INTERNAL, "*"},
      {"EndsInsideMessage", "", StatusCode::OK, StatusCode::INTERNAL, StatusCode::INTERNAL, "*"},
      {"NoMessage", "", StatusCode::OK, StatusCode::INTERNAL, StatusCode::INTERNAL, "Missing response message."},
      // gRPC waits out the call limit where the protocol's client takes the
      // first message: both leave the call worth retrying.
      {"TwoAnswers", receipt_bytes, StatusCode::DEADLINE_EXCEEDED, StatusCode::OK, StatusCode::DEADLINE_EXCEEDED, "*"},
  };
  auto connection = connect(server, certificate, std::chrono::seconds(5));
  ASSERT_TRUE(connection) << connection.error();
  AgentControlClient client(std::move(*connection));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(is_final(c.client), is_final(c.protocol));
    auto answer = client.call<pb::CommandReceipt>(c.method, carrying(c.answer));
    if (c.client == StatusCode::OK) {
      ASSERT_TRUE(answer) << answer.error().error_code() << " " << answer.error().error_message();
      EXPECT_EQ(answer->request_id(), "r-1");
      EXPECT_TRUE(answer->accepted());
      continue;
    }
    ASSERT_FALSE(answer) << "answered";
    EXPECT_EQ(answer.error().error_code(), c.client) << answer.error().error_message();
    if (c.message != "*") {
      EXPECT_EQ(answer.error().error_message(), c.message);
    }
  }

  // Nothing but the call itself went out: no clock header, no metadata.
  std::size_t requests = 0;
  for (const auto& entry : server.record()) {
    if (entry.value("event", "") != "request") continue;
    ++requests;
    for (const auto& [name, value] : entry["headers"].items()) {
      EXPECT_TRUE(name.starts_with(":") || name == "te" || name == "content-type" || name == "user-agent" ||
                  name == "grpc-accept-encoding" || name == "grpc-timeout" || name == "accept-encoding")
          << name << ": " << value;
    }
  }
  EXPECT_EQ(requests, cases.size());
}

TEST_F(AgentClientScriptedTest, AnswerSizeLimitAndStrictDecoding) {
  const auto certificate = testing::make_server_certificate(dir(), "agent", "morvane-agent");
  ScriptedServer server(dir(), certificate);
  auto connection = connect(server, certificate);
  ASSERT_TRUE(connection) << connection.error();
  AgentControlClient client(std::move(*connection));

  // 32 MiB exactly is taken; one byte more is OutOfRange (final), where gRPC
  // itself would say ResourceExhausted (worth a retry, and it never is).
  auto at_limit = client.call<pb::LocalReply>("AtLimit", pb::ScanRequest());
  ASSERT_TRUE(at_limit) << at_limit.error().error_message();
  EXPECT_EQ(at_limit->result_json().size(), static_cast<std::size_t>(kMaxAnswerBytes - 5));
  auto over = client.call<pb::LocalReply>("OverLimit", pb::ScanRequest());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().error_code(), StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(over.error().error_message(),
            "Error, decoded message length too large: found 33554433 bytes, the limit is: 33554432 bytes");

  struct Case {
    std::string answer;
    std::string error;  // empty: decodes
  };
  // accepted (field 2) as the varint 2; as a length-delimited field.
  const std::string accepted_two("\x0a\x01r\x10\x02", 5);
  const std::string accepted_delimited("\x12\x01\x01", 3);
  const std::vector<Case> receipts = {
      {accepted_two, ""},
      {accepted_delimited,
       "failed to decode Protobuf message: CommandReceipt.accepted: invalid wire type: LengthDelimited (expected "
       "Varint)"},
      {std::string("\x0a\x05r", 3), "failed to decode Protobuf message: CommandReceipt.request_id: buffer underflow"},
  };
  for (const auto& c : receipts) {
    auto answer = client.call<pb::CommandReceipt>("Answer", carrying(c.answer));
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().error_message();
      EXPECT_TRUE(answer->accepted());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().error_code(), StatusCode::INTERNAL);
      EXPECT_EQ(answer.error().error_message(), c.error);
    }
  }

  // An AgentState with field 21 (used by neither side) and a protocol
  // range whose min is 2^32 + 6: the field is skipped, the number keeps its
  // low 32 bits.
  std::string state("\x0a\x01" "a", 3);
  state += std::string("\xa8\x01\x07", 3);                         // field 21, varint 7
  state += std::string("\x3a\x06\x08\x86\x80\x80\x80\x10", 8);      // protocol { min: 2^32 + 6 }
  auto decoded = client.call<pb::AgentState>("Answer", carrying(state));
  ASSERT_TRUE(decoded) << decoded.error().error_message();
  EXPECT_EQ(decoded->agent_id(), "a");
  EXPECT_EQ(decoded->protocol().min(), 6u);
}

TEST_F(AgentClientScriptedTest, PinnedCertificateDecidesAlone) {
  const auto expired =
      testing::make_server_certificate(dir(), "expired", "morvane-agent", {"faketime", "2020-01-01 00:00:00"}, "1");
  const auto elsewhere = testing::make_server_certificate(dir(), "elsewhere", "elsewhere.example");
  const auto ca = testing::make_server_certificate(dir(), "ca", "agent-ca");
  const auto leaf = testing::make_leaf_certificate(dir(), "leaf", "morvane-agent", ca);
  const auto sibling = testing::make_leaf_certificate(dir(), "sibling", "morvane-agent", ca);

  pb::CommandReceipt receipt;
  receipt.set_accepted(true);
  struct Case {
    const ServerCertificate* served;
    const ServerCertificate* pinned;
    bool connects;
  };
  const std::vector<Case> cases = {
      {&expired, &expired, true},
      {&elsewhere, &elsewhere, true},
      {&leaf, &leaf, true},
      {&sibling, &leaf, false},  // same authority, other certificate
      {&leaf, &ca, false},       // the authority itself is not the agent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.served->certificate.filename().string() + " pinned as " + c.pinned->certificate.filename().string());
    ScriptedServer server(dir(), *c.served);
    auto connection = connect(server, *c.pinned);
    if (!c.connects) {
      ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error().rfind("cannot connect to agent " + server.endpoint() + ": transport error: ", 0), 0u)
          << connection.error();
      EXPECT_NE(connection.error().find("agent certificate fingerprint does not match"), std::string::npos)
          << connection.error();
      EXPECT_EQ(server.count("request"), 0u);
      continue;
    }
    ASSERT_TRUE(connection) << connection.error();
    AgentControlClient client(std::move(*connection));
    auto answer = client.call<pb::CommandReceipt>("Answer", carrying(receipt.SerializeAsString()));
    ASSERT_TRUE(answer) << answer.error().error_message();
    EXPECT_TRUE(answer->accepted());
  }
}

TEST_F(AgentClientScriptedTest, ConnectionRefusals) {
  const auto certificate = testing::make_server_certificate(dir(), "agent", "morvane-agent");

  // A peer that selects no application protocol, or only knows http/1.1.
  for (const std::string alpn : {"none", "http/1.1"}) {
    SCOPED_TRACE(alpn);
    ScriptedServer server(dir(), certificate, alpn);
    auto connection = connect(server, certificate);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().rfind("cannot connect to agent " + server.endpoint() + ": transport error: ", 0), 0u)
        << connection.error();
    EXPECT_EQ(server.count("request"), 0u);
  }

  // A missing key file fails before any connection is made.
  ScriptedServer server(dir(), certificate);
  auto facts = facts_for(server, certificate);
  facts.client_cert_pem = base::read_file(certificate.certificate).value_or("");
  facts.key_path = (dir() / "missing.key.pem").string();
  auto missing = connect_agent(facts, {.call_time_limit = kCheckCallLimit, .present_client_certificate = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("cannot read console key: ", 0), 0u) << missing.error();

  // Texts that hold no certificate or no usable key.
  ASSERT_TRUE(base::atomic_write_file(dir() / "garbage.pem", "not a key", 0600));
  struct Case {
    std::string certificate_pem;
    std::filesystem::path key;
  };
  const std::vector<Case> unusable = {
      {"not a certificate", certificate.key},
      {base::read_file(certificate.certificate).value_or(""), dir() / "garbage.pem"},
  };
  for (const auto& c : unusable) {
    facts.client_cert_pem = c.certificate_pem;
    facts.key_path = c.key.string();
    auto refused = connect_agent(facts, {.call_time_limit = kCheckCallLimit, .present_client_certificate = true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "transport error");
  }
  EXPECT_EQ(server.count("connect"), 0u);

  // The fingerprint's own checks come first, before the key or the address.
  struct Pin {
    std::string fingerprint;
    std::string error;
  };
  const std::vector<Pin> pins = {
      {std::string(63, 'a'), "fingerprint must be hexadecimal"},
      {std::string(62, 'a'), "fingerprint must be a SHA-256 value (64 hexadecimal characters)"},
      {"", "fingerprint must be a SHA-256 value (64 hexadecimal characters)"},
  };
  for (const auto& pin : pins) {
    facts.fingerprint = pin.fingerprint;
    facts.endpoint = "not a uri";
    auto refused = connect_agent(facts, {.call_time_limit = kCheckCallLimit, .present_client_certificate = true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), pin.error);
  }
  facts.fingerprint = certificate.fingerprint;
  auto bad_uri = connect_agent(facts, {.call_time_limit = kCheckCallLimit, .present_client_certificate = false});
  ASSERT_FALSE(bad_uri);
  EXPECT_EQ(bad_uri.error(), "invalid URI");
}

TEST_F(AgentClientScriptedTest, FingerprintSeparatorsAndCasePinTheSameCertificate) {
  const auto certificate = testing::make_server_certificate(dir(), "agent", "morvane-agent");
  ScriptedServer server(dir(), certificate);
  std::string colons, spaced_upper;
  for (std::size_t i = 0; i < certificate.fingerprint.size(); i += 2) {
    if (i) {
      colons += ':';
      spaced_upper += ' ';
    }
    colons += certificate.fingerprint.substr(i, 2);
    for (char ch : certificate.fingerprint.substr(i, 2)) spaced_upper += static_cast<char>(std::toupper(ch));
  }
  for (const auto& text : {colons, spaced_upper}) {
    auto facts = facts_for(server, certificate);
    facts.fingerprint = text;
    auto connection = connect_agent(facts, {.call_time_limit = kCheckCallLimit, .present_client_certificate = false});
    EXPECT_TRUE(connection) << text << ": " << (connection ? "" : connection.error());
  }
}

TEST_F(AgentClientScriptedTest, StalledAndCutAnswersFailTransiently) {
  const auto certificate = testing::make_server_certificate(dir(), "agent", "morvane-agent");
  ScriptedServer server(dir(), certificate);
  pb::CommandReceipt receipt;
  receipt.set_request_id(std::string(64, 'r'));

  {
    // The call limit ends a call that is never answered.
    auto connection = connect(server, certificate, std::chrono::seconds(2));
    ASSERT_TRUE(connection) << connection.error();
    AgentControlClient client(std::move(*connection));
    auto silent = client.call<pb::CommandReceipt>("Silent", pb::ScanRequest());
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().error_code(), StatusCode::DEADLINE_EXCEEDED);
    EXPECT_FALSE(is_final(silent.error().error_code()));
  }
  {
    // The connection cut inside an answer: no part of it reaches the caller,
    // and the connection is not made again for the next call.
    auto connection = connect(server, certificate);
    ASSERT_TRUE(connection) << connection.error();
    AgentControlClient client(std::move(*connection));
    auto cut = client.call<pb::CommandReceipt>("CutMidAnswer", carrying(receipt.SerializeAsString()));
    ASSERT_FALSE(cut);
    EXPECT_FALSE(is_final(cut.error().error_code())) << cut.error().error_code() << " " << cut.error().error_message();
    const auto connects = server.count("connect");
    // gRPC notes the lost connection on its own thread.
    test_support::eventually([&] { return !client.connection().ready(); });
    auto after = client.call<pb::CommandReceipt>("Answer", carrying(receipt.SerializeAsString()));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().error_code(), StatusCode::UNKNOWN);
    EXPECT_EQ(after.error().error_message().rfind("Service was not ready: ", 0), 0u) << after.error().error_message();
    EXPECT_EQ(server.count("connect"), connects);
  }
  {
    // A file stream: each chunk is waited for within the limit; one chunk,
    // then silence, ends with DeadlineExceeded after the chunk was handed on.
    auto connection = connect(server, certificate, std::chrono::seconds(2));
    ASSERT_TRUE(connection) << connection.error();
    AgentControlClient client(std::move(*connection));
    pb::BlobChunk chunk;
    chunk.set_offset(0);
    chunk.set_data("first bytes");
    pb::PullFileRequest request;
    request.set_console_id(hex(chunk.SerializeAsString()));
    auto stream = client.pull_file(request);
    auto first = stream.next();
    ASSERT_TRUE(first) << first.error().error_message();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->data(), "first bytes");
    auto second = stream.next();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().error_code(), StatusCode::DEADLINE_EXCEEDED);
  }
}

TEST_F(AgentClientScriptedTest, ListenerThatNeverAnswersFailsAtTheConnectLimit) {
  // Accepts TCP connections and never speaks.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  AgentConnectionFacts facts;
  facts.endpoint = "https://127.0.0.1:" + std::to_string(ntohs(in.sin_port));
  facts.fingerprint = std::string(64, 'a');
  auto connection = connect_agent(facts, {.call_time_limit = kCheckCallLimit,
                                          .present_client_certificate = false,
                                          .connect_limit = std::chrono::seconds(2)});
  ::close(fd);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().rfind("cannot connect to agent " + facts.endpoint + ": transport error: ", 0), 0u)
      << connection.error();
}

TEST_F(AgentClientScriptedTest, RelayCutInsideAnAnswerGivesNoPartialAnswer) {
  const auto certificate = testing::make_server_certificate(dir(), "agent", "morvane-agent");
  ScriptedServer server(dir(), certificate);
  const auto upstream = std::stoi(server.endpoint().substr(server.endpoint().rfind(':') + 1));
  // The 32 MiB answer is cut after its first MiB.
  testing::TcpRelay relay(static_cast<std::uint16_t>(upstream));
  relay.cut_next_connections({std::size_t{1} << 20});
  AgentConnectionFacts facts;
  facts.endpoint = "https://127.0.0.1:" + std::to_string(relay.port());
  facts.fingerprint = certificate.fingerprint;
  auto connection = connect_agent(facts, {.call_time_limit = kCheckCallLimit, .present_client_certificate = false});
  ASSERT_TRUE(connection) << connection.error();
  AgentControlClient client(std::move(*connection));
  auto cut = client.call<pb::LocalReply>("AtLimit", pb::ScanRequest());
  ASSERT_FALSE(cut) << "a partial answer of " << cut->result_json().size() << " bytes";
  EXPECT_FALSE(is_final(cut.error().error_code())) << cut.error().error_code() << " " << cut.error().error_message();
  EXPECT_EQ(relay.cuts_made(), 1u);
}

}  // namespace
}  // namespace morvane::desktop
