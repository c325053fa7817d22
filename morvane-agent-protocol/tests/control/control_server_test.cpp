// The AgentControl listener through a real TLS server on 127.0.0.1 and the
// pinned client: routing, strict decoding, statuses passed through, limits,
// compression, deadlines, streams, the caller's certificate, a thrown body,
// parked bodies, shutdown, and an outside Python client with mutual TLS.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "morvane/agent/v1/agent_control.grpc.pb.h"
#include "morvane/base/executor/executor.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/text/hex.h"
#include "morvane/protocol/control/control_server.h"
#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/transport/clock_check.h"
#include "morvane/protocol/transport/fingerprint.h"
#include "morvane/protocol/transport/generic_call.h"
#include "morvane/protocol/transport/pinned_certificate.h"
#include "transport/test_certificates.h"
#include "wait_helpers.h"

namespace morvane::protocol {
namespace {

using testing_support::TestCertificate;
using test_support::eventually;

// A view over the string's own bytes, with no copy; it is valid only while `s` lives unchanged.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Hex of the encoded message. It passes requests to the outside client script and gives the exact
// text to compare its answers against.
std::string hex_of(const google::protobuf::Message& message) { return base::to_hex(bytes_of(encode_message(message))); }

// Bodies that show what reached them, or misbehave on purpose.
class TestBodies final : public AgentControlService {
 public:
  // The caller's certificate as its SHA-256 (or "none"), the method name
  // and the clock header as the body saw them.
  BodyResult<pb::AgentState> get_state(const CallContext& call, const pb::StateRequest& request) override {
    // Counts only the calls that reached this body. Tests compare it to show that routing,
    // decoding, compression and handshake failures stopped before the body ran.
    ++state_calls;
    pb::AgentState state;
    // The agent_id field carries the hex SHA-256 of the caller's certificate DER, or "none" when
    // no certificate was presented.
    state.set_agent_id(call.client_certificate_der ? fingerprint_hex(certificate_fingerprint(bytes_of(*call.client_certificate_der)))
                                                   : "none");
    // The hostname field packs method, clock header (or "-") and console_id, joined by '|'. An
    // unrouted-free call with console_id "c1" and no header gives "GetState|-|c1".
    state.set_hostname(call.method + "|" + std::string(call.clock_header().value_or("-")) + "|" +
                       request.console_id());
    // The reply carries "x-answer: yes" as metadata, which the client finds in the server's
    // initial metadata.
    return Reply<pb::AgentState>(std::move(state), {{"x-answer", "yes"}});
  }

  // Answers the status the request names.
  BodyResult<pb::FolderList> list_folders(const CallContext&, const pb::FolderRequest& request) override {
    // The protocol field is reused as a raw status code and console_id as the status text, so a
    // test can make the body answer any status.
    return std::unexpected(grpc::Status(static_cast<grpc::StatusCode>(request.protocol()), request.console_id()));
  }

  BodyResult<pb::CommandReceipt> trigger_scan(const CallContext&, const pb::ScanRequest&) override {
    // A body that throws; the server must turn this into an INTERNAL "task N panicked" status for
    // this call only.
    throw std::runtime_error("scanner \"exploded\"");
  }

  // An answer whose encoding is `limit` bytes long.
  BodyResult<pb::TablePage> pull_table(const CallContext&, const pb::TableRequest& request) override {
    pb::TablePage page;
    // Field 9 (bytes): one tag byte and a 4-byte length before the data for
    // the sizes used here.
    page.set_checksum(std::string(request.limit() - 5, 'x'));
    return page;
  }

  // Parks until released or cancelled.
  BodyResult<pb::ScanProgress> get_scan_progress(const CallContext& call, const pb::ProgressRequest&) override {
    // Counts itself as parked under `mu` and wakes anyone waiting for that count.
    std::unique_lock lock(mu);
    ++parked;
    cv.notify_all();
    while (!released && !call.cancelled()) cv.wait_for(lock, std::chrono::milliseconds(10));
    // The loop above polls every 10 ms because cancellation sets a flag rather than signalling
    // `cv`. A cancelled call is recorded here before the body answers.
    if (call.cancelled()) ++saw_cancel;
    --parked;
    cv.notify_all();
    return pb::ScanProgress();
  }

  BodyResult<pb::PairCode> create_pair_code(const CallContext& call, const pb::PairCodeRequest& request) override {
    pb::PairCode code;
    // The code differs according to whether the call presented a client certificate, which shows
    // the certificate reached the body.
    code.set_code(call.client_certificate_der ? "paired-" + request.console_id() : "no-certificate");
    // A fixed expiry keeps the encoded answer predictable, so the outside client test can compare
    // its exact hex.
    code.set_expires_at(42);
    return code;
  }

  // "three": three chunks, then the end; "fail": two chunks, then DATA_LOSS.
  StreamResult pull_blob(const CallContext&, const pb::BlobRequest& request) override {
    // "missing" fails before any source exists, so the client reads no chunks before the status.
    if (request.key() == "missing") return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, "blob not found"));
    std::vector<pb::BlobChunk> chunks;
    // "fail" builds two chunks and every other key three: offsets 0, 4 and 8, with data "aaaa",
    // "bbbb" and "cccc".
    for (int i = 0; i < (request.key() == "fail" ? 2 : 3); ++i) {
      pb::BlobChunk chunk;
      chunk.set_key(request.key());
      chunk.set_offset(static_cast<std::uint64_t>(i) * 4);
      chunk.set_data(std::string(4, static_cast<char>('a' + i)));
      chunks.push_back(std::move(chunk));
    }
    // The source throws on its first `next`, so the stream must end with an INTERNAL panicked
    // status carrying "chunk too long".
    if (request.key() == "throw") {
      struct ThrowingSource final : BlobChunkSource {
        std::expected<std::optional<pb::BlobChunk>, grpc::Status> next() override {
          throw std::length_error("chunk too long");
        }
      };
      return ChunkStream(std::make_unique<ThrowingSource>());
    }
    if (request.key() == "hold") {
      // One chunk, then waits for more until the call is cancelled.
      struct HoldingSource final : BlobChunkSource {
        explicit HoldingSource(TestBodies& owner) : owner(owner) {}
        // Counts destructions, so the test can see the server released the source after the caller
        // left.
        ~HoldingSource() override { ++owner.sources_freed; }
        std::expected<std::optional<pb::BlobChunk>, grpc::Status> next() override {
          // The first call hands out one empty chunk, so the client's first Read succeeds and the
          // stream is known to be running.
          if (!sent) {
            sent = true;
            return std::optional<pb::BlobChunk>(pb::BlobChunk());
          }
          std::unique_lock lock(mu);
          // Every later call blocks until `cancel` runs, so the stream only ends if the server
          // cancels the source.
          cv.wait(lock, [&] { return cancelled; });
          return std::optional<pb::BlobChunk>();
        }
        // Counts the cancel and wakes any `next` blocked on `cv`; the flag is set under `mu` so
        // the wait cannot miss it.
        void cancel() override {
          ++owner.sources_cancelled;
          std::lock_guard lock(mu);
          cancelled = true;
          cv.notify_all();
        }
        TestBodies& owner;
        bool sent = false;
        std::mutex mu;
        std::condition_variable cv;
        bool cancelled = false;
      };
      return ChunkStream(std::make_unique<HoldingSource>(*this));
    }
    if (request.key() == "three") {
      // Only the last of the three chunks is marked as the end of the blob.
      chunks.back().set_eof(true);
      return make_chunk_source(std::move(chunks));
    }
    // Wraps the normal source and turns its end into DATA_LOSS "disk gone", so the client gets two
    // chunks and then an error status.
    struct FailingSource final : BlobChunkSource {
      std::unique_ptr<BlobChunkSource> inner;
      std::expected<std::optional<pb::BlobChunk>, grpc::Status> next() override {
        auto item = inner->next();
        // An engaged outer value with an empty inner one is the end marker; chunks and errors pass
        // through unchanged.
        if (item && !item->has_value()) return std::unexpected(grpc::Status(grpc::StatusCode::DATA_LOSS, "disk gone"));
        return item;
      }
    };
    auto source = std::make_unique<FailingSource>();
    source->inner = make_chunk_source(std::move(chunks));
    return ChunkStream(std::move(source));
  }

  // Atomic because bodies run on server threads while the test thread reads these counters.
  std::atomic<int> state_calls{0};
  std::atomic<int> sources_cancelled{0};
  std::atomic<int> sources_freed{0};
  // Guards `parked`, `saw_cancel` and `released`; `cv` signals changes to them.
  std::mutex mu;
  std::condition_variable cv;
  int parked = 0;
  int saw_cancel = 0;
  bool released = false;
};

// Made once per suite. The files live in `dir`, which the outside client test reads them from.
struct Certificates {
  base::TempDir dir;
  TestCertificate ca;      // the agent's CA: signs the server's and consoles' certificates
  TestCertificate server;  // names localhost and morvane-agent
  TestCertificate client;
  TestCertificate stranger;  // from a CA the agent does not know
};

// The listener's certificate, signed by the agent's CA, for both names a
// client may check: "localhost" (the outside client's override) and
// "morvane-agent" (the pinned client's).
std::expected<TestCertificate, std::string> make_server_certificate(const std::filesystem::path& dir) {
  using testing_support::quoted;
  // An EC P-256 leaf certificate signed by ca.pem, marked as not a CA, valid for two days, and
  // naming both host names in its subjectAltName.
  auto made = testing_support::run_openssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=localhost' "
      "-addext 'subjectAltName=DNS:localhost,DNS:morvane-agent' -addext 'basicConstraints=critical,CA:FALSE' "
      "-CA " + quoted(dir / "ca.pem") + " -CAkey " + quoted(dir / "ca-key.pem") + " -keyout " +
      quoted(dir / "server-key.pem") + " -out " + quoted(dir / "server.pem"));
  if (!made) return std::unexpected(made.error());
  // Reads server.pem and server-key.pem back from `dir`.
  return testing_support::load(dir, "server");
}

// The order matters: each CA must exist before the certificates it signs. "console" is signed by
// the agent's CA and "stranger" by other-ca.
Certificates make_certificates() {
  auto dir = base::TempDir::create("control");
  EXPECT_TRUE(dir.has_value());
  auto ca = testing_support::make_self_signed(dir->path(), "ca", "agent-ca");
  auto server = make_server_certificate(dir->path());
  auto client = testing_support::make_client(dir->path(), "console", "ca");
  auto other_ca = testing_support::make_self_signed(dir->path(), "other-ca", "other-ca");
  auto stranger = testing_support::make_client(dir->path(), "stranger", "other-ca");
  // On failure, the message shows the server certificate's error text, the one step with a custom
  // command.
  EXPECT_TRUE(ca && server && client && other_ca && stranger) << (server ? "" : server.error());
  return Certificates{std::move(*dir), *ca, *server, *client, *stranger};
}

class ControlServerTest : public ::testing::Test {
 protected:
  // Shared by every test in the suite and freed in TearDownTestSuite.
  static void SetUpTestSuite() { certs_ = new Certificates(make_certificates()); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    // Fresh bodies for each test, so every counter and the `released` flag start at zero.
    bodies_ = std::make_shared<TestBodies>();
    // Port 0 lets the system choose a free port; `port()` then reports the one actually bound.
    auto server = ControlServer::start("127.0.0.1:0",
                                       ServerTlsMaterial{certs_->ca.certificate_pem, certs_->server.certificate_pem,
                                                         certs_->server.private_key_pem},
                                       bodies_, executor_);
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    ASSERT_GT(server_->port(), 0);
  }

  // Releases parked bodies under `mu` before shutting down, so no GetScanProgress body is left
  // waiting.
  void TearDown() override {
    {
      std::lock_guard lock(bodies_->mu);
      bodies_->released = true;
    }
    server_->shutdown();
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // The channel pins the server certificate by its fingerprint. A client identity is added only
  // when one is given, so calls without it test the no-certificate path.
  std::shared_ptr<grpc::Channel> channel(const TestCertificate* identity_cert = nullptr) {
    auto fp = certificate_fingerprint_from_pem(certs_->server.certificate_pem);
    EXPECT_TRUE(fp.has_value());
    std::optional<ClientIdentity> identity;
    if (identity_cert) identity = ClientIdentity{identity_cert->certificate_pem, identity_cert->private_key_pem};
    return grpc::CreateCustomChannel(target(), agent_channel_credentials(*fp, identity ? &*identity : nullptr),
                                     agent_channel_arguments());
  }

  // Every call gets a deadline (30 s by default), so a hung server fails the test instead of
  // hanging it.
  static void bound(grpc::ClientContext& context, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    context.set_deadline(std::chrono::system_clock::now() + limit);
  }

  // Each call opens its own channel and generic stub. The generic stub sends `path` as given,
  // which lets tests reach unrouted or malformed paths.
  template <class Answer>
  std::expected<Answer, grpc::Status> call(const std::string& path, const google::protobuf::Message& request,
                                           const TestCertificate* identity = nullptr) {
    grpc::GenericStub stub(channel(identity));
    grpc::ClientContext context;
    bound(context);
    return unary_call<Answer>(stub, context, path, request);
  }

  // Sends `bytes` unencoded, so tests can put malformed protobuf on the wire.
  std::expected<grpc::ByteBuffer, grpc::Status> call_bytes(const std::string& path, std::string_view bytes) {
    grpc::GenericStub stub(channel());
    grpc::ClientContext context;
    bound(context);
    return unary_call_bytes(stub, context, path, to_byte_buffer(bytes));
  }

  static Certificates* certs_;
  base::Executor executor_;
  std::shared_ptr<TestBodies> bodies_;
  std::unique_ptr<ControlServer> server_;
};

Certificates* ControlServerTest::certs_ = nullptr;

// Only the two routed cases may reach the body. Every unrouted path must give UNIMPLEMENTED with
// an empty message, unlike a routed method that lacks a body.
TEST_F(ControlServerTest, RoutesOnlyTheServicesOwnPaths) {
  pb::StateRequest request;
  request.set_console_id("c1");
  struct Case {
    std::string path;
    bool routed;
  };
  const std::vector<Case> cases = {
      {agent_control_path("GetState"), true},
      // The query is not part of the path.
      {agent_control_path("GetState") + "?mode=fast", true},
      {agent_control_path("getstate"), false},
      {agent_control_path("GetState") + "/", false},
      {agent_control_path("NoSuchMethod"), false},
      {agent_control_path(""), false},
      {"/morvane.agent.v1.LocalCatalog/GetState", false},
      {"/other.Service/GetState", false},
  };
  for (const auto& c : cases) {
    auto answer = call<pb::AgentState>(c.path, request);
    if (c.routed) {
      ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error().error_message();
      EXPECT_EQ(answer->hostname(), "GetState|-|c1") << c.path;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.path;
      EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.path;
      EXPECT_EQ(answer.error().error_message(), "") << c.path;
    }
  }
  EXPECT_EQ(bodies_->state_calls.load(), 2);

  // A method without a body yet answers Unimplemented with its name.
  auto enroll = call<pb::EnrollResponse>(agent_control_path("Enroll"), pb::EnrollRequest());
  ASSERT_FALSE(enroll.has_value());
  EXPECT_EQ(enroll.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(enroll.error().error_message(), "Enroll is not available on this agent yet");
}

TEST_F(ControlServerTest, UndecodableRequestsNeverReachTheBody) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Field 1 (console_id, a string) sent as a varint.
      {std::string("\x08\x01", 2),
       "failed to decode Protobuf message: StateRequest.console_id: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      // A length that runs past the end.
      {std::string("\x0a\x05" "ab", 4), ""},
  };
  for (const auto& c : cases) {
    auto answer = call_bytes(agent_control_path("GetState"), c.bytes);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::INTERNAL);
    // `rfind(prefix, 0) == 0` is a starts-with test.
    EXPECT_EQ(answer.error().error_message().rfind(kDecodeErrorPrefix, 0), 0u) << answer.error().error_message();
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error().error_message(), c.message);
    }
  }
  EXPECT_EQ(bodies_->state_calls.load(), 0);

  // An empty message is a request with every field at its default.
  auto empty = call_bytes(agent_control_path("GetState"), "");
  ASSERT_TRUE(empty.has_value()) << empty.error().error_message();
  EXPECT_EQ(bodies_->state_calls.load(), 1);
}

TEST_F(ControlServerTest, BodyStatusesPassUnchangedAndAnswersCarryTheirMetadata) {
  const std::vector<std::pair<grpc::StatusCode, std::string>> statuses = {
      {grpc::StatusCode::PERMISSION_DENIED, "console is not authorized"},
      {grpc::StatusCode::UNAVAILABLE, "agent database is temporarily unavailable"},
      {grpc::StatusCode::FAILED_PRECONDITION, "per cent % and ünïcode\ttab"},
      {grpc::StatusCode::NOT_FOUND, ""},
  };
  for (const auto& [code, text] : statuses) {
    pb::FolderRequest request;
    // The status code travels in the protocol field and its text in console_id, as ListFolders in
    // TestBodies expects.
    request.set_protocol(static_cast<std::uint32_t>(code));
    request.set_console_id(text);
    auto answer = call<pb::FolderList>(agent_control_path("ListFolders"), request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error_code(), code);
    EXPECT_EQ(answer.error().error_message(), text);
  }

  grpc::GenericStub stub(channel());
  grpc::ClientContext context;
  bound(context);
  // The clock header sent by the client must reach the body unchanged through `clock_header`.
  context.AddMetadata(std::string(kClockHeader), "1734000000000");
  auto state = unary_call<pb::AgentState>(stub, context, agent_control_path("GetState"), pb::StateRequest());
  ASSERT_TRUE(state.has_value()) << state.error().error_message();
  EXPECT_EQ(state->hostname(), "GetState|1734000000000|");
  // The metadata attached by the body's Reply arrives as the server's initial metadata.
  const auto& answer_metadata = context.GetServerInitialMetadata();
  const auto it = answer_metadata.find("x-answer");
  ASSERT_NE(it, answer_metadata.end());
  EXPECT_EQ(std::string(it->second.data(), it->second.size()), "yes");
  // Answers are never compressed.
  EXPECT_EQ(answer_metadata.count("grpc-encoding"), 0u);
}

TEST_F(ControlServerTest, AThrowingBodyEndsOnlyItsOwnCall) {
  auto answer = call<pb::CommandReceipt>(agent_control_path("TriggerScan"), pb::ScanRequest());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::INTERNAL);
  const std::string& text = answer.error().error_message();
  // The task number is not fixed, so only the "task " prefix and the escaped tail are checked. The
  // exception's quotes arrive as \".
  EXPECT_EQ(text.rfind("task ", 0), 0u) << text;
  const std::string tail = " panicked with message \"scanner \\\"exploded\\\"\"";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

  // The same server still answers after the throwing call.
  auto state = call<pb::AgentState>(agent_control_path("GetState"), pb::StateRequest());
  EXPECT_TRUE(state.has_value());
}

TEST_F(ControlServerTest, MessageSizeLimits) {
  // Answers: 4194304 encoded bytes pass, one more is OutOfRange.
  pb::TableRequest at_limit;
  // Exactly 4194304 encoded bytes, the answer size that must still pass.
  at_limit.set_limit(4194304);
  auto page = call<pb::TablePage>(agent_control_path("PullTable"), at_limit);
  ASSERT_TRUE(page.has_value()) << page.error().error_message();
  EXPECT_EQ(page->ByteSizeLong(), 4194304u);

  pb::TableRequest over;
  over.set_limit(4194305);
  auto too_big = call<pb::TablePage>(agent_control_path("PullTable"), over);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(too_big.error().error_message(),
            "Error, encoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");

  // Requests: 4194304 bytes reach the body; gRPC itself refuses one more.
  for (const std::size_t size : {std::size_t{4194304}, std::size_t{4194305}}) {
    pb::TableRequest request;
    request.set_limit(100);
    // The 7 bytes left over for size 4194304 are 2 for limit=100 (tag and a 1-byte varint) plus 1
    // tag and a 4-byte length for table. The ASSERT below confirms the sum.
    request.set_table(std::string(size - 7, 't'));
    ASSERT_EQ(request.ByteSizeLong(), size);
    auto answer = call<pb::TablePage>(agent_control_path("PullTable"), request);
    if (size == 4194304) {
      EXPECT_TRUE(answer.has_value()) << answer.error().error_message();
    } else {
      ASSERT_FALSE(answer.has_value());
      // The oversized request is refused by gRPC's own receive limit, which gives
      // RESOURCE_EXHAUSTED rather than the server's OUT_OF_RANGE.
      EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << answer.error().error_message();
    }
  }
}

// Both gzip and deflate requests must be refused with UNIMPLEMENTED before any body runs.
TEST_F(ControlServerTest, CompressedRequestsAreRefused) {
  for (const auto algorithm : {GRPC_COMPRESS_GZIP, GRPC_COMPRESS_DEFLATE}) {
    grpc::GenericStub stub(channel());
    grpc::ClientContext context;
    bound(context);
    context.set_compression_algorithm(algorithm);
    pb::StateRequest request;
    request.set_console_id(std::string(1000, 'z'));
    auto answer = unary_call<pb::AgentState>(stub, context, agent_control_path("GetState"), request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNIMPLEMENTED) << answer.error().error_message();
  }
  EXPECT_EQ(bodies_->state_calls.load(), 0);
}

// NewStub wants a shared_ptr, so the caller's channel is wrapped with a deleter that does nothing;
// the caller keeps the channel alive. The loop reads until the stream ends, then Finish gives the
// final status.
std::vector<pb::BlobChunk> read_stream(grpc::Channel& channel, const std::string& key, grpc::Status& status) {
  auto stub = pb::AgentControl::NewStub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  pb::BlobRequest request;
  request.set_key(key);
  auto reader = stub->PullBlob(&context, request);
  std::vector<pb::BlobChunk> chunks;
  pb::BlobChunk chunk;
  while (reader->Read(&chunk)) chunks.push_back(chunk);
  status = reader->Finish();
  return chunks;
}

TEST_F(ControlServerTest, StreamsDeliverTheirChunksThenTheirStatus) {
  auto ch = channel();
  grpc::Status status;
  auto chunks = read_stream(*ch, "three", status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(chunks.size(), 3u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].offset(), i * 4);
    EXPECT_EQ(chunks[i].data(), std::string(4, static_cast<char>('a' + i)));
  }
  // Only the last chunk carries eof.
  EXPECT_TRUE(chunks.back().eof());

  // Both chunks arrive before the DATA_LOSS status ends the stream.
  chunks = read_stream(*ch, "fail", status);
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DATA_LOSS);
  EXPECT_EQ(status.error_message(), "disk gone");

  chunks = read_stream(*ch, "missing", status);
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "blob not found");

  // The exception thrown inside the source becomes an INTERNAL panicked status carrying its
  // message.
  chunks = read_stream(*ch, "throw", status);
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(status.error_message().find(" panicked with message \"chunk too long\""), std::string::npos)
      << status.error_message();
}

// The "hold" source blocks after its first chunk. When the client cancels, the server must call
// the source's `cancel` to unblock it and then destroy it.
TEST_F(ControlServerTest, ACallerLeavingMidStreamReleasesTheSource) {
  auto stub = pb::AgentControl::NewStub(channel());
  grpc::ClientContext context;
  bound(context);
  pb::BlobRequest request;
  request.set_key("hold");
  auto reader = stub->PullBlob(&context, request);
  pb::BlobChunk chunk;
  ASSERT_TRUE(reader->Read(&chunk));
  context.TryCancel();
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Polled because the server notices the cancel and frees the source on its own threads, after
  // Finish has already returned.
  EXPECT_TRUE(eventually([&] { return bodies_->sources_cancelled == 1 && bodies_->sources_freed == 1; }));

  // The server goes on serving.
  EXPECT_TRUE(call<pb::AgentState>(agent_control_path("GetState"), pb::StateRequest()).has_value());
}

// `target()` is the port the running server already holds, so the second bind must fail with this
// message.
TEST_F(ControlServerTest, APortInUseFailsAtBind) {
  auto second = ControlServer::start(target(),
                                     ServerTlsMaterial{certs_->ca.certificate_pem, certs_->server.certificate_pem,
                                                       certs_->server.private_key_pem},
                                     bodies_, executor_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "The agent could not listen on " + target() + ".");
}

// The body parks until cancelled. The 500 ms deadline must end the call and also cancel the body,
// which then records the cancel and unparks.
TEST_F(ControlServerTest, ADeadlineEndsTheCallAndTellsTheBody) {
  grpc::GenericStub stub(channel());
  grpc::ClientContext context;
  bound(context, std::chrono::milliseconds(500));
  auto answer = unary_call<pb::ScanProgress>(stub, context, agent_control_path("GetScanProgress"), pb::ProgressRequest());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(bodies_->mu);
    return bodies_->saw_cancel == 1 && bodies_->parked == 0;
  }));
}

TEST_F(ControlServerTest, TheCallersCertificateReachesTheBody) {
  auto with = call<pb::AgentState>(agent_control_path("GetState"), pb::StateRequest(), &certs_->client);
  ASSERT_TRUE(with.has_value()) << with.error().error_message();
  auto client_fp = certificate_fingerprint_from_pem(certs_->client.certificate_pem);
  ASSERT_TRUE(client_fp.has_value());
  // agent_id is the SHA-256 of the presented certificate, the same fingerprint the client computes
  // from its PEM.
  EXPECT_EQ(with->agent_id(), fingerprint_hex(*client_fp));

  auto without = call<pb::AgentState>(agent_control_path("GetState"), pb::StateRequest());
  ASSERT_TRUE(without.has_value()) << without.error().error_message();
  EXPECT_EQ(without->agent_id(), "none");

  // A certificate from another CA fails the handshake; no body runs.
  auto stranger = call<pb::AgentState>(agent_control_path("GetState"), pb::StateRequest(), &certs_->stranger);
  ASSERT_FALSE(stranger.has_value());
  EXPECT_EQ(stranger.error().error_code(), grpc::StatusCode::UNAVAILABLE) << stranger.error().error_message();
  // Two body runs, from the calls with and without a certificate; the stranger's handshake failed
  // before any body.
  EXPECT_EQ(bodies_->state_calls.load(), 2);
}

// 24 calls park their bodies. A further GetState must still be answered while none of them has
// ended, which shows parked bodies do not take every worker.
TEST_F(ControlServerTest, ParkedBodiesDoNotHoldUpOtherCalls) {
  constexpr int kParked = 24;
  auto ch = channel();
  std::vector<std::thread> callers;
  std::atomic<int> ended{0};
  for (int i = 0; i < kParked; ++i) {
    callers.emplace_back([&] {
      grpc::GenericStub stub(ch);
      grpc::ClientContext context;
      bound(context, std::chrono::seconds(60));
      auto answer = unary_call<pb::ScanProgress>(stub, context, agent_control_path("GetScanProgress"),
                                                 pb::ProgressRequest());
      EXPECT_TRUE(answer.has_value());
      ++ended;
    });
  }
  // Waits up to 30 s until all 24 bodies are parked before testing that other calls still get
  // through.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(bodies_->mu);
    return bodies_->parked == kParked;
  }, std::chrono::seconds(30)));

  auto state = call<pb::AgentState>(agent_control_path("GetState"), pb::StateRequest());
  EXPECT_TRUE(state.has_value());
  EXPECT_EQ(ended.load(), 0);

  {
    std::lock_guard lock(bodies_->mu);
    bodies_->released = true;
  }
  // Parked bodies poll every 10 ms anyway; the notify just wakes them sooner.
  bodies_->cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ended.load(), kParked);
}

TEST_F(ControlServerTest, ShutdownCancelsCallsInFlight) {
  auto ch = channel();
  std::optional<grpc::Status> outcome;
  std::thread caller([&] {
    grpc::GenericStub stub(ch);
    grpc::ClientContext context;
    bound(context, std::chrono::seconds(60));
    auto answer = unary_call<pb::ScanProgress>(stub, context, agent_control_path("GetScanProgress"),
                                               pb::ProgressRequest());
    // Written by the caller thread and read only after `join`, so no lock is needed.
    outcome = answer ? grpc::Status::OK : answer.error();
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(bodies_->mu);
    return bodies_->parked == 1;
  }));
  // Shutdown while a body is parked must fail the client's call and cancel the body.
  server_->shutdown();
  caller.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->ok());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(bodies_->mu);
    return bodies_->saw_cancel == 1 && bodies_->parked == 0;
  }));
  // TearDown calls shutdown again afterwards; that must do nothing either.
  server_->shutdown();  // a second shutdown does nothing
}

// Debian's python3-grpcio, with no generated code, calls through the real
// server with mutual TLS.
TEST_F(ControlServerTest, AnOutsideClientCallsWithMutualTls) {
  const auto dir = certs_->dir.path();
  const std::string script = MORVANE_SOURCE_DIR "/morvane-agent-protocol/tests/control/raw_agent_call.py";
  // Runs the script with the server address, the CA, the console certificate and key, the path and
  // the request hex. Stderr is merged into the output, so a failing run shows its text and its
  // nonzero exit status.
  auto run = [&](const std::string& path, const std::string& request_hex) {
    const std::string command = "/usr/bin/python3 '" + script + "' " + target() + " '" + (dir / "ca.pem").string() +
                                "' '" + (dir / "console.pem").string() + "' '" + (dir / "console-key.pem").string() +
                                "' '" + path + "' '" + request_hex + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << output;
    return output;
  };
  pb::PairCodeRequest request;
  request.set_console_id("desk");
  const std::string answer_text = run(agent_control_path("CreatePairCode"), hex_of(request));
  pb::PairCode expected;
  expected.set_code("paired-desk");
  expected.set_expires_at(42);
  // The answer bytes must match, in hex, what the body built: "paired-desk" shows the client
  // certificate reached the body.
  EXPECT_EQ(answer_text, "OK " + hex_of(expected) + "\n\n");

  // An unrouted path gives UNIMPLEMENTED to this client too.
  EXPECT_EQ(run(agent_control_path("NoSuchMethod"), ""), "UNIMPLEMENTED -\n\n");
}

}  // namespace
}  // namespace morvane::protocol
