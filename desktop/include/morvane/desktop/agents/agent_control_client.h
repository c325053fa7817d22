// The desktop's client of morvane.agent.v1.AgentControl on one
// AgentConnection, configured the same way for every operation:
// - answers are decoded strictly (a damaged answer fails with Internal and
//   the decode text, never reaches the caller in part);
// - requests go uncompressed and only the identity encoding is accepted;
// - an answer message above 32 MiB fails with OutOfRange;
// - a call's time limit is the connection's (for PullFile it bounds the
//   wait for each chunk, not the whole transfer);
// - no metadata of its own, never the client clock header: the agent's gate
//   then skips its clock check, so a desktop whose clock is off is served;
// - a connection that is no longer ready fails the call with Unknown
//   "Service was not ready: ..." (no reconnect inside an operation).
// The layer never retries; callers decide what a failure means.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/generic/generic_stub.h>

#include "morvane/agent/v1/agent_control.pb.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/protocol/transport/answer_stream.h"

namespace morvane::desktop {

namespace pb = ::morvane::agent::v1;

template <class Answer>
using AgentAnswer = std::expected<Answer, grpc::Status>;

// The chunks of one PullFile answer, in order; each read waits at most the
// connection's call limit.
class BlobChunkStream {
 public:
  BlobChunkStream(std::unique_ptr<grpc::ClientContext> context, std::unique_ptr<grpc::GenericStub> stub,
                  const pb::PullFileRequest& request, std::chrono::milliseconds chunk_wait);
  explicit BlobChunkStream(grpc::Status failed) : failed_(std::move(failed)) {}

  // The next chunk, nullopt after the last one, or the call's failure.
  AgentAnswer<std::optional<pb::BlobChunk>> next();
  void cancel();

 private:
  std::unique_ptr<grpc::ClientContext> context_;
  std::unique_ptr<grpc::GenericStub> stub_;
  std::unique_ptr<protocol::AnswerStream<pb::BlobChunk>> stream_;
  std::optional<grpc::Status> failed_;
};

class AgentControlClient {
 public:
  explicit AgentControlClient(AgentConnection connection);

  const AgentConnection& connection() const { return connection_; }

  AgentAnswer<pb::EnrollResponse> enroll(const pb::EnrollRequest& request);
  AgentAnswer<pb::AgentState> get_state(const pb::StateRequest& request);
  AgentAnswer<pb::FolderList> list_folders(const pb::FolderRequest& request);
  AgentAnswer<pb::RenewCertificateResponse> renew_certificate(const pb::RenewCertificateRequest& request);
  AgentAnswer<pb::PairCode> create_pair_code(const pb::PairCodeRequest& request);
  AgentAnswer<pb::CommandReceipt> trigger_scan(const pb::ScanRequest& request);
  AgentAnswer<pb::CommandReceipt> cancel_scan(const pb::ScanRequest& request);
  AgentAnswer<pb::ScanProgress> get_scan_progress(const pb::ProgressRequest& request);
  AgentAnswer<pb::LocalReply> scan_files(const pb::ScanFilesRequest& request);
  AgentAnswer<pb::OperationList> list_operations(const pb::OperationsRequest& request);
  AgentAnswer<pb::OperationInfo> control_operation(const pb::OperationControlRequest& request);
  AgentAnswer<pb::CommandReceipt> start_archive_verify(const pb::ArchiveVerifyRequest& request);
  AgentAnswer<pb::ArchiveVerifyReport> get_archive_verify(const pb::ArchiveVerifyRequest& request);
  AgentAnswer<pb::CommandReceipt> cancel_archive_verify(const pb::ArchiveVerifyRequest& request);
  AgentAnswer<pb::VerifyFilesResponse> verify_files(const pb::VerifyFilesRequest& request);
  AgentAnswer<pb::DeleteFilesResponse> delete_files(const pb::DeleteFilesRequest& request);
  AgentAnswer<pb::BinFolders> set_bin_folders(const pb::BinFoldersRequest& request);
  AgentAnswer<pb::ProcessingState> set_processing(const pb::ProcessingRequest& request);
  AgentAnswer<pb::ThumbnailSettings> set_thumbnail_settings(const pb::ThumbnailSettingsRequest& request);
  AgentAnswer<pb::RemoteFolder> set_folder_schedule(const pb::FolderScheduleRequest& request);
  BlobChunkStream pull_file(const pb::PullFileRequest& request);

  // One unary call by method name ("GetState"), answer decoded as Answer.
  template <class Answer>
  AgentAnswer<Answer> call(std::string_view method, const google::protobuf::Message& request);

 private:
  AgentAnswer<grpc::ByteBuffer> call_bytes(std::string_view method, const google::protobuf::Message& request);

  AgentConnection connection_;
  grpc::GenericStub stub_;
};

// A failure the client layer makes itself or maps: the connection no longer
// ready, and an answer above the receive limit (gRPC's ResourceExhausted,
// reported as OutOfRange with the limit).
grpc::Status not_ready_status(std::string_view cause);
grpc::Status map_transport_status(const grpc::Status& status);

template <class Answer>
AgentAnswer<Answer> AgentControlClient::call(std::string_view method, const google::protobuf::Message& request) {
  auto bytes = call_bytes(method, request);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto answer = protocol::decode_message<Answer>(*bytes);
  if (!answer) return std::unexpected(protocol::decode_failure_status(answer.error()));
  return std::move(*answer);
}

// From an agent id to a ready client for the file operations: 900 s per
// call, client certificate presented. A database failure is final with its
// text, a missing or unreadable row final with "this agent is no longer
// paired", a connection failure transient with the connect text.
struct PairedAgent {
  AgentConnectionFacts facts;
  std::unique_ptr<AgentControlClient> client;
};
std::expected<PairedAgent, AgentCallError> connect_paired_agent(const std::filesystem::path& data_folder,
                                                                std::string_view agent_id);

}  // namespace morvane::desktop
