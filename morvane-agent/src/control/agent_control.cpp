/*
 * Serves the agent's control RPCs. Each AgentControl method builds a GateCall from the call
 * context with gate_call and passes it, with the shared service_ state and the request, to a body
 * function. Most body functions return std::expected of a message or a grpc::Status, which
 * as_reply wraps. notify, pull_folder and list_held_folders return their result directly, and the
 * two pull methods return stream results. Methods that need service_.scanner or verifier_ fall
 * back to the AgentControlService base implementation when it is null.
 */
#include "morvane/agent/control/agent_control.h"

#include "morvane/agent/control/bin_folders.h"
#include "morvane/agent/control/console_methods.h"
#include "morvane/agent/control/enrollment.h"
#include "morvane/agent/control/file_streams.h"
#include "morvane/agent/control/get_state.h"
#include "morvane/agent/control/operations_methods.h"
#include "morvane/agent/control/set_thumbnail_settings.h"
#include "morvane/agent/control/folder_schedule.h"
#include "morvane/agent/control/delete_files.h"
#include "morvane/agent/control/list_folders.h"
#include "morvane/agent/control/list_held_folders.h"
#include "morvane/agent/control/pull_folder.h"
#include "morvane/agent/control/pull_table.h"
#include "morvane/agent/control/scan_files.h"
#include "morvane/agent/control/scan_methods.h"
#include "morvane/agent/control/verify_files.h"
#include "morvane/agent/verify/archive_verify_methods.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// A body's answer as the server takes it: the message alone, no metadata.
template <class M>
protocol::BodyResult<M> as_reply(std::expected<M, grpc::Status>&& answer) {
  // An error keeps its grpc::Status; on success the message is moved into a Reply with no
  // metadata.
  if (!answer) return std::unexpected(std::move(answer.error()));
  return protocol::Reply<M>(std::move(*answer));
}

}  // namespace

// Copies the clock header and, when a client certificate came with the call, views its DER bytes
// as a span without copying them; the span points into call's string, so the GateCall must not
// outlive call.
GateCall gate_call(const protocol::CallContext& call) {
  GateCall gate;
  gate.clock_header = call.clock_header();
  if (call.client_certificate_der) {
    const std::string& der = *call.client_certificate_der;
    // Viewing char data through std::uint8_t is a permitted alias, so the bytes are read as they
    // are.
    gate.client_certificate = std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size());
  }
  return gate;
}

protocol::BodyResult<pb::EnrollResponse> AgentControl::enroll(const protocol::CallContext& call,
                                                              const pb::EnrollRequest& request) {
  // Enrollment also gets peer_tasks_, the peer task state shared with notify.
  return as_reply(enroll_console(service_, gate_call(call), *peer_tasks_, request));
}

protocol::BodyResult<pb::NotifyResponse> AgentControl::notify(const protocol::CallContext& call,
                                                              const pb::NotifyRequest& request) {
  // Besides the gate, notify gets the caller's IP address, taken from call.peer.
  return notify_body(service_, gate_call(call), peer_ip_address(call.peer), *peer_tasks_, request);
}

protocol::BodyResult<pb::AgentState> AgentControl::get_state(const protocol::CallContext& call,
                                                             const pb::StateRequest& request) {
  return as_reply(get_state_body(service_, gate_call(call), request));
}

protocol::BodyResult<pb::OperationList> AgentControl::list_operations(const protocol::CallContext& call,
                                                                    const pb::OperationsRequest& request) {
  return as_reply(list_operations_body(service_, gate_call(call), request));
}

protocol::BodyResult<pb::OperationInfo> AgentControl::control_operation(const protocol::CallContext& call,
                                                                      const pb::OperationControlRequest& request) {
  return as_reply(control_operation_body(service_, gate_call(call), request));
}

protocol::BodyResult<pb::ThumbnailSettings> AgentControl::set_thumbnail_settings(
    const protocol::CallContext& call, const pb::ThumbnailSettingsRequest& request) {
  return as_reply(set_thumbnail_settings_body(service_, gate_call(call), request));
}

protocol::BodyResult<pb::PairCode> AgentControl::create_pair_code(const protocol::CallContext& call,
                                                                  const pb::PairCodeRequest& request) {
  return as_reply(create_console_pair_code(service_, gate_call(call), request));
}

protocol::BodyResult<pb::RenewCertificateResponse> AgentControl::renew_certificate(
    const protocol::CallContext& call, const pb::RenewCertificateRequest& request) {
  return as_reply(renew_console_certificate(service_, gate_call(call), request));
}

protocol::BodyResult<pb::TablePage> AgentControl::pull_table(const protocol::CallContext& call,
                                                             const pb::TableRequest& request) {
  // The agent:: qualifier is needed because this member function's name hides the free function of
  // the same name; the same holds for pull_folder, list_folders, list_held_folders and the
  // archive-verify calls.
  return as_reply(agent::pull_table(service_, gate_call(call), request));
}

protocol::BodyResult<pb::FolderPage> AgentControl::pull_folder(const protocol::CallContext& call,
                                                               const pb::FolderPageRequest& request) {
  // The body function's result is returned as it comes, without going through as_reply.
  return agent::pull_folder(service_, gate_call(call), request);
}

protocol::BodyResult<pb::VerifyFilesResponse> AgentControl::verify_files(const protocol::CallContext& call,
                                                                         const pb::VerifyFilesRequest& request) {
  return as_reply(verify_files_body(service_, gate_call(call), request));
}

protocol::BodyResult<pb::DeleteFilesResponse> AgentControl::delete_files(const protocol::CallContext& call,
                                                                         const pb::DeleteFilesRequest& request) {
  return as_reply(delete_files_body(service_, gate_call(call), request));
}

protocol::BodyResult<pb::FolderList> AgentControl::list_folders(const protocol::CallContext& call,
                                                                const pb::FolderRequest& request) {
  return as_reply(agent::list_folders(service_, gate_call(call), request));
}

protocol::BodyResult<pb::HeldFolders> AgentControl::list_held_folders(const protocol::CallContext& call,
                                                                      const pb::HeldFoldersRequest& request) {
  return agent::list_held_folders(service_, gate_call(call), request);
}

protocol::BodyResult<pb::CommandReceipt> AgentControl::trigger_scan(const protocol::CallContext& call,
                                                                  const pb::ScanRequest& request) {
  // With no scanner configured, the base class gives its own answer; otherwise the scanner is
  // passed to the body by reference.
  if (!service_.scanner) return AgentControlService::trigger_scan(call, request);
  return as_reply(trigger_scan_body(service_, *service_.scanner, gate_call(call), request));
}

protocol::BodyResult<pb::CommandReceipt> AgentControl::cancel_scan(const protocol::CallContext& call,
                                                                 const pb::ScanRequest& request) {
  // Cancelling a scan works without service_.scanner and never takes the base class path.
  return as_reply(cancel_scan_body(service_, gate_call(call), request));
}

protocol::BodyResult<pb::ScanProgress> AgentControl::get_scan_progress(const protocol::CallContext& call,
                                                                     const pb::ProgressRequest& request) {
  return as_reply(scan_progress_body(service_, gate_call(call), request));
}

protocol::BodyResult<pb::LocalReply> AgentControl::scan_files(const protocol::CallContext& call,
                                                            const pb::ScanFilesRequest& request) {
  // Like trigger_scan, this needs the scanner and otherwise falls back to the base class.
  if (!service_.scanner) return AgentControlService::scan_files(call, request);
  return as_reply(scan_files_body(service_, *service_.scanner, gate_call(call), request));
}

protocol::BodyResult<pb::CommandReceipt> AgentControl::start_archive_verify(const protocol::CallContext& call,
                                                                        const pb::ArchiveVerifyRequest& request) {
  // With no verifier_, all three archive-verify methods answer from the base class.
  if (!verifier_) return AgentControlService::start_archive_verify(call, request);
  return as_reply(agent::start_archive_verify(service_, *verifier_, gate_call(call), request));
}

protocol::BodyResult<pb::ArchiveVerifyReport> AgentControl::get_archive_verify(const protocol::CallContext& call,
                                                                             const pb::ArchiveVerifyRequest& request) {
  if (!verifier_) return AgentControlService::get_archive_verify(call, request);
  return as_reply(agent::get_archive_verify(service_, *verifier_, gate_call(call), request));
}

protocol::BodyResult<pb::CommandReceipt> AgentControl::cancel_archive_verify(const protocol::CallContext& call,
                                                                         const pb::ArchiveVerifyRequest& request) {
  if (!verifier_) return AgentControlService::cancel_archive_verify(call, request);
  return as_reply(agent::cancel_archive_verify(service_, *verifier_, gate_call(call), request));
}

protocol::BodyResult<pb::ProcessingState> AgentControl::set_processing(const protocol::CallContext& call,
                                                                      const pb::ProcessingRequest& request) {
  // Only set_processing gets change_tracking_, so changes to processing go through that shared
  // state.
  return as_reply(set_processing_body(service_, gate_call(call), change_tracking_, request));
}

protocol::BodyResult<pb::BinFolders> AgentControl::set_bin_folders(const protocol::CallContext& call,
                                                                   const pb::BinFoldersRequest& request) {
  return as_reply(set_bin_folders_body(service_, gate_call(call), request));
}

protocol::BodyResult<pb::RemoteFolder> AgentControl::set_folder_schedule(const protocol::CallContext& call,
                                                                         const pb::FolderScheduleRequest& request) {
  return as_reply(set_folder_schedule_body(service_, gate_call(call), request));
}

protocol::StreamResult AgentControl::pull_blob(const protocol::CallContext& call, const pb::BlobRequest& request) {
  // The two pull methods send file and blob data as streams, and their results go back to the
  // server without as_reply.
  return pull_blob_body(service_, gate_call(call), request);
}

protocol::StreamResult AgentControl::pull_file(const protocol::CallContext& call,
                                               const pb::PullFileRequest& request) {
  return pull_file_body(service_, gate_call(call), request);
}

}  // namespace morvane::agent
