/*
 * Gives every control RPC a default body that returns an UNIMPLEMENTED status naming the method.
 * It also provides metadata lookup on a call context and a chunk source that streams a prepared
 * vector of blob chunks. It turns a failed background task into an INTERNAL status whose text
 * names the task and quotes any exception message. current_exception_failure must be called inside
 * a catch handler, because it rethrows the exception being handled.
 */
#include "morvane/protocol/control/agent_control_service.h"

#include <cstdio>
#include <exception>

#include "morvane/protocol/transport/clock_check.h"

namespace morvane::protocol {

// The lookup copies the name into a std::string; the view it returns points into the map, so it is
// valid only while this CallContext and its entry live.
std::optional<std::string_view> CallContext::metadata_value(std::string_view name) const {
  const auto it = metadata.find(std::string(name));
  if (it == metadata.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> CallContext::clock_header() const { return metadata_value(kClockHeader); }

namespace {

class VectorChunkSource final : public BlobChunkSource {
 public:
  explicit VectorChunkSource(std::vector<pb::BlobChunk> chunks) : chunks_(std::move(chunks)) {}

  // Hands out chunks in vector order, then returns an empty optional on this and every later call;
  // it never returns an error.
  std::expected<std::optional<pb::BlobChunk>, grpc::Status> next() override {
    if (next_ >= chunks_.size()) return std::optional<pb::BlobChunk>();
    // Each chunk is released as it goes out.
    return std::optional<pb::BlobChunk>(std::move(chunks_[next_++]));
  }

 private:
  std::vector<pb::BlobChunk> chunks_;
  std::size_t next_ = 0;
};

// The text of a failure as a double-quoted literal: quotes, backslashes and
// control characters escaped, other UTF-8 kept.
std::string quoted_escaped(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::unique_ptr<BlobChunkSource> make_chunk_source(std::vector<pb::BlobChunk> chunks) {
  return std::make_unique<VectorChunkSource>(std::move(chunks));
}

// Every default body reaches this through the macro; for Enroll the text is "Enroll is not
// available on this agent yet".
grpc::Status unimplemented_body(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(method) + " is not available on this agent yet");
}

// Produces "task N was cancelled", "task N panicked with message" followed by the quoted text, or
// "task N panicked" when no message was caught. Every case is INTERNAL, a cancel included.
grpc::Status join_error_status(const TaskFailure& failure) {
  std::string text = "task " + std::to_string(failure.task_id);
  if (failure.kind == TaskFailure::Kind::Cancelled) {
    text += " was cancelled";
  } else if (failure.message) {
    text += " panicked with message " + quoted_escaped(*failure.message);
  } else {
    text += " panicked";
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, text);
}

// The bare throw rethrows the exception being handled; outside a handler it calls std::terminate.
// Only std::exception types supply a message; anything else leaves it empty and still counts as a
// panic.
TaskFailure current_exception_failure(std::uint64_t task_id) {
  TaskFailure failure{task_id, TaskFailure::Kind::Panicked, std::nullopt};
  try {
    throw;
  } catch (const std::exception& e) {
    failure.message = e.what();
  } catch (...) {
  }
  return failure;
}

// Defines one body per RPC that ignores its arguments and returns the UNIMPLEMENTED status;
// #Method turns the method token into the name used in the text.
#define MORVANE_DEFAULT_BODY(Result, name, Method, Request)                        \
  Result AgentControlService::name(const CallContext&, const pb::Request&) { \
    return std::unexpected(unimplemented_body(#Method));                          \
  }

MORVANE_DEFAULT_BODY(BodyResult<pb::EnrollResponse>, enroll, Enroll, EnrollRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::AgentState>, get_state, GetState, StateRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::FolderList>, list_folders, ListFolders, FolderRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::CommandReceipt>, trigger_scan, TriggerScan, ScanRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::CommandReceipt>, cancel_scan, CancelScan, ScanRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::ScanProgress>, get_scan_progress, GetScanProgress, ProgressRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::LocalReply>, scan_files, ScanFiles, ScanFilesRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::OperationList>, list_operations, ListOperations, OperationsRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::OperationInfo>, control_operation, ControlOperation, OperationControlRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::ProcessingState>, set_processing, SetProcessing, ProcessingRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::BinFolders>, set_bin_folders, SetBinFolders, BinFoldersRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::ThumbnailSettings>, set_thumbnail_settings, SetThumbnailSettings,
                     ThumbnailSettingsRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::RemoteFolder>, set_folder_schedule, SetFolderSchedule, FolderScheduleRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::PairCode>, create_pair_code, CreatePairCode, PairCodeRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::RenewCertificateResponse>, renew_certificate, RenewCertificate,
                     RenewCertificateRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::VerifyFilesResponse>, verify_files, VerifyFiles, VerifyFilesRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::DeleteFilesResponse>, delete_files, DeleteFiles, DeleteFilesRequest)
MORVANE_DEFAULT_BODY(StreamResult, pull_file, PullFile, PullFileRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::CommandReceipt>, start_archive_verify, StartArchiveVerify, ArchiveVerifyRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::ArchiveVerifyReport>, get_archive_verify, GetArchiveVerify, ArchiveVerifyRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::CommandReceipt>, cancel_archive_verify, CancelArchiveVerify, ArchiveVerifyRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::TablePage>, pull_table, PullTable, TableRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::FolderPage>, pull_folder, PullFolder, FolderPageRequest)
MORVANE_DEFAULT_BODY(StreamResult, pull_blob, PullBlob, BlobRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::HeldFolders>, list_held_folders, ListHeldFolders, HeldFoldersRequest)
MORVANE_DEFAULT_BODY(BodyResult<pb::NotifyResponse>, notify, Notify, NotifyRequest)

#undef MORVANE_DEFAULT_BODY

}  // namespace morvane::protocol
