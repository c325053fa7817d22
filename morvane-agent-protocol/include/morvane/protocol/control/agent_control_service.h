// The bodies' side of the AgentControl service: one virtual method per
// method of the service, called by the server's call path with the decoded
// request and what the call carried (metadata, client certificate).
//
// Bodies run on the executor's blocking pool, never on gRPC's own threads,
// so a body may block (database writer lock, file reads). The one service
// object is shared by every connection and call: it must be safe for
// concurrent use. A body answers a status, which the caller receives
// unchanged, or an answer message (with optional answer metadata). Methods
// without a body yet answer Unimplemented.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "morvane/protocol/messages/messages.h"

namespace morvane::protocol {

// What one call carries besides its request message.
struct CallContext {
  // The method name as routed, e.g. "GetState".
  std::string method;
  // The request metadata as received: keys in lower case, values as sent
  // (binary "-bin" values decoded). Pseudo-headers are not part of it.
  std::multimap<std::string, std::string> metadata;
  // DER of the client's end-entity certificate when the client presented
  // one during the TLS handshake; none otherwise.
  std::optional<std::string> client_certificate_der;
  // The caller's address as gRPC names it, e.g. "ipv4:127.0.0.1:50432".
  std::string peer;
  // Set when the caller went away (reset, broken connection, deadline) or
  // the server shuts down; a long body checks it at its waiting points.
  std::shared_ptr<const std::atomic<bool>> cancel_flag;

  bool cancelled() const { return cancel_flag && cancel_flag->load(std::memory_order_acquire); }
  // The first value of `name`, when present.
  std::optional<std::string_view> metadata_value(std::string_view name) const;
  // The clock header `x-morvane-time`, when the caller sent it.
  std::optional<std::string_view> clock_header() const;
};

using AnswerMetadata = std::vector<std::pair<std::string, std::string>>;

// A unary body's answer: the message and, optionally, metadata sent in the
// answer's header block. Converts from the message alone, so a body may
// `return message;`.
template <class M>
struct Reply {
  M message;
  AnswerMetadata metadata;

  Reply() = default;
  Reply(M m) : message(std::move(m)) {}  // NOLINT(google-explicit-constructor)
  Reply(M m, AnswerMetadata md) : message(std::move(m)), metadata(std::move(md)) {}
};

template <class M>
using BodyResult = std::expected<Reply<M>, grpc::Status>;

// The items of a server-streaming answer (PullBlob, PullFile), pulled one
// at a time by the call path on the blocking pool: the next item is asked
// for only once the previous one was handed to the transport, so a slow
// caller slows the producer down.
class BlobChunkSource {
 public:
  virtual ~BlobChunkSource() = default;

  // Blocks until the next item is ready. A chunk; none at the end of the
  // stream (the caller then gets status OK); or a status that ends the
  // stream after the chunks already sent.
  virtual std::expected<std::optional<pb::BlobChunk>, grpc::Status> next() = 0;

  // Called at most once, from another thread, when the caller went away or
  // the server shuts down while the stream runs; a `next()` that is waiting
  // must return soon. A caller that leaves before the first pull may skip
  // it, so a producer feeding the source must also stop when the source is
  // destroyed (after its last `next()` has returned).
  virtual void cancel() {}
};

// A source over chunks already in memory (every chunk, then the end).
std::unique_ptr<BlobChunkSource> make_chunk_source(std::vector<pb::BlobChunk> chunks);

// A streaming body's answer: the item source and, optionally, answer
// metadata. Converts from the source alone.
struct ChunkStream {
  std::unique_ptr<BlobChunkSource> source;
  AnswerMetadata metadata;

  ChunkStream() = default;
  ChunkStream(std::unique_ptr<BlobChunkSource> s) : source(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  ChunkStream(std::unique_ptr<BlobChunkSource> s, AnswerMetadata md) : source(std::move(s)), metadata(std::move(md)) {}
};

using StreamResult = std::expected<ChunkStream, grpc::Status>;

// The bodies of `morvane.agent.v1.AgentControl`. Every default answers
// Unimplemented; the agent overrides the bodies it has.
class AgentControlService {
 public:
  virtual ~AgentControlService() = default;

  virtual BodyResult<pb::EnrollResponse> enroll(const CallContext& call, const pb::EnrollRequest& request);
  virtual BodyResult<pb::AgentState> get_state(const CallContext& call, const pb::StateRequest& request);
  virtual BodyResult<pb::FolderList> list_folders(const CallContext& call, const pb::FolderRequest& request);
  virtual BodyResult<pb::CommandReceipt> trigger_scan(const CallContext& call, const pb::ScanRequest& request);
  virtual BodyResult<pb::CommandReceipt> cancel_scan(const CallContext& call, const pb::ScanRequest& request);
  virtual BodyResult<pb::ScanProgress> get_scan_progress(const CallContext& call, const pb::ProgressRequest& request);
  virtual BodyResult<pb::LocalReply> scan_files(const CallContext& call, const pb::ScanFilesRequest& request);
  virtual BodyResult<pb::OperationList> list_operations(const CallContext& call,
                                                        const pb::OperationsRequest& request);
  virtual BodyResult<pb::OperationInfo> control_operation(const CallContext& call,
                                                          const pb::OperationControlRequest& request);
  virtual BodyResult<pb::ProcessingState> set_processing(const CallContext& call,
                                                         const pb::ProcessingRequest& request);
  virtual BodyResult<pb::BinFolders> set_bin_folders(const CallContext& call, const pb::BinFoldersRequest& request);
  virtual BodyResult<pb::ThumbnailSettings> set_thumbnail_settings(const CallContext& call,
                                                                   const pb::ThumbnailSettingsRequest& request);
  virtual BodyResult<pb::RemoteFolder> set_folder_schedule(const CallContext& call,
                                                           const pb::FolderScheduleRequest& request);
  virtual BodyResult<pb::PairCode> create_pair_code(const CallContext& call, const pb::PairCodeRequest& request);
  virtual BodyResult<pb::RenewCertificateResponse> renew_certificate(const CallContext& call,
                                                                     const pb::RenewCertificateRequest& request);
  virtual BodyResult<pb::VerifyFilesResponse> verify_files(const CallContext& call,
                                                           const pb::VerifyFilesRequest& request);
  virtual BodyResult<pb::DeleteFilesResponse> delete_files(const CallContext& call,
                                                           const pb::DeleteFilesRequest& request);
  virtual StreamResult pull_file(const CallContext& call, const pb::PullFileRequest& request);
  virtual BodyResult<pb::CommandReceipt> start_archive_verify(const CallContext& call,
                                                              const pb::ArchiveVerifyRequest& request);
  virtual BodyResult<pb::ArchiveVerifyReport> get_archive_verify(const CallContext& call,
                                                                 const pb::ArchiveVerifyRequest& request);
  virtual BodyResult<pb::CommandReceipt> cancel_archive_verify(const CallContext& call,
                                                               const pb::ArchiveVerifyRequest& request);
  virtual BodyResult<pb::TablePage> pull_table(const CallContext& call, const pb::TableRequest& request);
  virtual BodyResult<pb::FolderPage> pull_folder(const CallContext& call, const pb::FolderPageRequest& request);
  virtual StreamResult pull_blob(const CallContext& call, const pb::BlobRequest& request);
  virtual BodyResult<pb::HeldFolders> list_held_folders(const CallContext& call,
                                                        const pb::HeldFoldersRequest& request);
  virtual BodyResult<pb::NotifyResponse> notify(const CallContext& call, const pb::NotifyRequest& request);
};

// What a method without a body answers: Unimplemented "<Method> is not
// available on this agent yet".
grpc::Status unimplemented_body(std::string_view method);

// How a blocking task that did not finish ends its call: Internal with
// "task <id> panicked with message \"<text>\"" (the text escaped),
// "task <id> panicked" when it carried no text, or "task <id> was
// cancelled".
struct TaskFailure {
  enum class Kind { Panicked, Cancelled };
  std::uint64_t task_id = 0;
  Kind kind = Kind::Panicked;
  std::optional<std::string> message;
};
grpc::Status join_error_status(const TaskFailure& failure);

// The failure of the exception being handled (call inside a catch block):
// a std::exception's what(), or no text for anything else.
TaskFailure current_exception_failure(std::uint64_t task_id);

}  // namespace morvane::protocol
