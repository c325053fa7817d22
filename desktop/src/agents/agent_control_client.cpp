// AgentControl calls through gRPC's generic stub, with the desktop's rules
// around each: readiness without reconnecting, the connection's time limit,
// strict decoding, and the receive limit reported as the client's own
// OutOfRange.
#include "morvane/desktop/agents/agent_control_client.h"

#include <charconv>

#include "morvane/protocol/messages/conventions.h"
#include "morvane/protocol/transport/generic_call.h"

namespace morvane::desktop {
namespace {

// Compared against the start of gRPC's own receive-limit message; map_transport_status reads the
// size that follows it, and only a RESOURCE_EXHAUSTED status with this exact prefix is rewritten.
constexpr std::string_view kTooLargePrefix = "Received message larger than max (";

// A context with the connection's limit and nothing else: no metadata, no
// waiting for a connection that is not there.
std::unique_ptr<grpc::ClientContext> call_context(const AgentConnection& connection) {
  auto context = std::make_unique<grpc::ClientContext>();
  // Without wait-for-ready, a call on a channel that is not connected fails at once with
  // UNAVAILABLE instead of waiting for the deadline.
  context->set_wait_for_ready(false);
  // The deadline is absolute and fixed when the context is made, so the context has to be built
  // just before the call it bounds.
  context->set_deadline(std::chrono::system_clock::now() + connection.call_time_limit());
  return context;
}

// Gives the phrase that not_ready_status puts after its prefix; for example, TRANSIENT_FAILURE
// becomes "Service was not ready: the connection to the agent failed".
std::string connection_state_text(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "the connection to the agent was closed";
    case GRPC_CHANNEL_CONNECTING: return "the connection to the agent is being re-established";
    case GRPC_CHANNEL_READY: return "the connection to the agent is ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "the connection to the agent failed";
    case GRPC_CHANNEL_SHUTDOWN: return "the connection to the agent was shut down";
  }
  // Reached only for a value outside the five enumerators handled above.
  return "the connection to the agent is in an unknown state";
}

}  // namespace

// The channel state is reported with code UNKNOWN. Unary calls and pull_file both use it before
// any request is sent.
grpc::Status not_ready_status(std::string_view cause) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: " + std::string(cause));
}

// Only gRPC's receive-limit failure is rewritten; every other status, OK included, is returned
// unchanged. For example, RESOURCE_EXHAUSTED "Received message larger than max (5000000 vs.
// 4194304)" becomes OUT_OF_RANGE with "found 5000000 bytes". The stated limit is always
// kMaxAnswerBytes, not the figure in gRPC's text.
grpc::Status map_transport_status(const grpc::Status& status) {
  const std::string& message = status.error_message();
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED || !message.starts_with(kTooLargePrefix)) {
    return status;
  }
  // "Received message larger than max (<found> vs. <limit>)"
  const char* begin = message.data() + kTooLargePrefix.size();
  const char* end = message.data() + message.size();
  unsigned long long found = 0;
  const auto parsed = std::from_chars(begin, end, found);
  // from_chars stops at the first non-digit, the space before "vs.", so the original status is
  // kept only when no digits follow the prefix or the number overflows unsigned long long.
  if (parsed.ec != std::errc()) return status;
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "Error, decoded message length too large: found " +
                                                          std::to_string(found) + " bytes, the limit is: " +
                                                          std::to_string(kMaxAnswerBytes) + " bytes");
}

// stub_ is built from connection_ after the move. This depends on connection_ being declared
// before stub_, because members are initialised in declaration order.
AgentControlClient::AgentControlClient(AgentConnection connection)
    : connection_(std::move(connection)), stub_(connection_.channel()) {}

// The shared path of the unary calls. It checks readiness without reconnecting, builds a context
// with the connection's deadline, sends the encoded request to the AgentControl path for method,
// and maps failures; the answer comes back as undecoded bytes.
AgentAnswer<grpc::ByteBuffer> AgentControlClient::call_bytes(std::string_view method,
                                                            const google::protobuf::Message& request) {
  // GetState(false) only reads the state. Passing true would start a connection attempt, so an
  // IDLE channel fails here instead of reconnecting.
  const auto state = connection_.channel()->GetState(false);
  if (state != GRPC_CHANNEL_READY) return std::unexpected(not_ready_status(connection_state_text(state)));
  // The context is owned here and has to live until unary_call_bytes returns, since it is passed
  // by reference.
  auto context = call_context(connection_);
  auto answer = protocol::unary_call_bytes(stub_, *context, protocol::agent_control_path(method),
                                           protocol::encode_to_byte_buffer(request));
  if (!answer) return std::unexpected(map_transport_status(answer.error()));
  // gRPC ends a unary call whose answer held no message (or only a part of
  // one) with OK and an empty buffer.
  if (!answer->Valid()) return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
  return std::move(*answer);
}

// Each wrapper pairs an AgentControl method name with its answer type. The string becomes the call
// path through agent_control_path, so it has to match the service's method name exactly.
AgentAnswer<pb::EnrollResponse> AgentControlClient::enroll(const pb::EnrollRequest& r) {
  return call<pb::EnrollResponse>("Enroll", r);
}
AgentAnswer<pb::AgentState> AgentControlClient::get_state(const pb::StateRequest& r) {
  return call<pb::AgentState>("GetState", r);
}
AgentAnswer<pb::FolderList> AgentControlClient::list_folders(const pb::FolderRequest& r) {
  return call<pb::FolderList>("ListFolders", r);
}
AgentAnswer<pb::RenewCertificateResponse> AgentControlClient::renew_certificate(const pb::RenewCertificateRequest& r) {
  return call<pb::RenewCertificateResponse>("RenewCertificate", r);
}
AgentAnswer<pb::PairCode> AgentControlClient::create_pair_code(const pb::PairCodeRequest& r) {
  return call<pb::PairCode>("CreatePairCode", r);
}
AgentAnswer<pb::CommandReceipt> AgentControlClient::trigger_scan(const pb::ScanRequest& r) {
  return call<pb::CommandReceipt>("TriggerScan", r);
}
AgentAnswer<pb::CommandReceipt> AgentControlClient::cancel_scan(const pb::ScanRequest& r) {
  return call<pb::CommandReceipt>("CancelScan", r);
}
AgentAnswer<pb::ScanProgress> AgentControlClient::get_scan_progress(const pb::ProgressRequest& r) {
  return call<pb::ScanProgress>("GetScanProgress", r);
}
AgentAnswer<pb::LocalReply> AgentControlClient::scan_files(const pb::ScanFilesRequest& r) {
  return call<pb::LocalReply>("ScanFiles", r);
}
AgentAnswer<pb::OperationList> AgentControlClient::list_operations(const pb::OperationsRequest& r) {
  return call<pb::OperationList>("ListOperations", r);
}
AgentAnswer<pb::OperationInfo> AgentControlClient::control_operation(const pb::OperationControlRequest& r) {
  return call<pb::OperationInfo>("ControlOperation", r);
}
AgentAnswer<pb::CommandReceipt> AgentControlClient::start_archive_verify(const pb::ArchiveVerifyRequest& r) {
  return call<pb::CommandReceipt>("StartArchiveVerify", r);
}
AgentAnswer<pb::ArchiveVerifyReport> AgentControlClient::get_archive_verify(const pb::ArchiveVerifyRequest& r) {
  return call<pb::ArchiveVerifyReport>("GetArchiveVerify", r);
}
AgentAnswer<pb::CommandReceipt> AgentControlClient::cancel_archive_verify(const pb::ArchiveVerifyRequest& r) {
  return call<pb::CommandReceipt>("CancelArchiveVerify", r);
}
AgentAnswer<pb::VerifyFilesResponse> AgentControlClient::verify_files(const pb::VerifyFilesRequest& r) {
  return call<pb::VerifyFilesResponse>("VerifyFiles", r);
}
AgentAnswer<pb::DeleteFilesResponse> AgentControlClient::delete_files(const pb::DeleteFilesRequest& r) {
  return call<pb::DeleteFilesResponse>("DeleteFiles", r);
}
AgentAnswer<pb::BinFolders> AgentControlClient::set_bin_folders(const pb::BinFoldersRequest& r) {
  return call<pb::BinFolders>("SetBinFolders", r);
}
AgentAnswer<pb::ProcessingState> AgentControlClient::set_processing(const pb::ProcessingRequest& r) {
  return call<pb::ProcessingState>("SetProcessing", r);
}
AgentAnswer<pb::ThumbnailSettings> AgentControlClient::set_thumbnail_settings(const pb::ThumbnailSettingsRequest& r) {
  return call<pb::ThumbnailSettings>("SetThumbnailSettings", r);
}
AgentAnswer<pb::RemoteFolder> AgentControlClient::set_folder_schedule(const pb::FolderScheduleRequest& r) {
  return call<pb::RemoteFolder>("SetFolderSchedule", r);
}

// Follows the same readiness rule as call_bytes. A failure is returned as a stream that already
// holds the error, not as an unexpected value.
BlobChunkStream AgentControlClient::pull_file(const pb::PullFileRequest& request) {
  const auto state = connection_.channel()->GetState(false);
  if (state != GRPC_CHANNEL_READY) return BlobChunkStream(not_ready_status(connection_state_text(state)));
  // No overall deadline: the limit bounds the wait for each chunk.
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_wait_for_ready(false);
  // The stream takes ownership of the context and of a fresh stub on the same channel, both of
  // which AnswerStream uses by reference.
  return BlobChunkStream(std::move(context), std::make_unique<grpc::GenericStub>(connection_.channel()), request,
                         connection_.call_time_limit());
}

// Opens the PullFile stream at once. chunk_wait is passed to AnswerStream as the limit on each
// wait.
BlobChunkStream::BlobChunkStream(std::unique_ptr<grpc::ClientContext> context, std::unique_ptr<grpc::GenericStub> stub,
                                 const pb::PullFileRequest& request, std::chrono::milliseconds chunk_wait)
    : context_(std::move(context)), stub_(std::move(stub)) {
  stream_ = std::make_unique<protocol::AnswerStream<pb::BlobChunk>>(
      *stub_, *context_, protocol::agent_control_path("PullFile"), request, chunk_wait);
}

// After the first failed read, the mapped status is kept in failed_ and returned by every later
// call without touching the stream. A present but empty optional means the stream ended normally.
AgentAnswer<std::optional<pb::BlobChunk>> BlobChunkStream::next() {
  if (failed_) return std::unexpected(*failed_);
  auto chunk = stream_->next();
  if (!chunk) {
    failed_ = map_transport_status(chunk.error());
    return std::unexpected(*failed_);
  }
  return std::move(*chunk);
}

void BlobChunkStream::cancel() {
  // Does nothing when stream_ holds no stream.
  if (stream_) stream_->cancel();
}

// Loads the agent's connection facts from the controller database, then connects with a client
// certificate and the file-call limit. Database and pairing failures come back with the first
// AgentCallError field false, and a failed connection with it true.
std::expected<PairedAgent, AgentCallError> connect_paired_agent(const std::filesystem::path& data_folder,
                                                                std::string_view agent_id) {
  AgentConnectionFacts facts;
  {
    auto db = open_controller_db(data_folder);
    if (!db) return std::unexpected(AgentCallError{false, std::move(db.error())});
    auto loaded = load_agent_connection(*db, agent_id);
    // Any load failure, not only a missing row, is reported as kNoLongerPaired.
    if (!loaded) return std::unexpected(AgentCallError{false, std::string(kNoLongerPaired)});
    facts = std::move(*loaded);
  }  // the database is closed before the network is used
  // kFileCallLimit becomes call_time_limit: the deadline of each unary call and, for pull_file,
  // the wait for each chunk.
  auto connection = connect_agent(facts, ConnectOptions{.call_time_limit = kFileCallLimit,
                                                        .present_client_certificate = true,
                                                        .connect_limit = kConnectLimit});
  if (!connection) return std::unexpected(AgentCallError{true, std::move(connection.error())});
  return PairedAgent{std::move(facts), std::make_unique<AgentControlClient>(std::move(*connection))};
}

}  // namespace morvane::desktop
