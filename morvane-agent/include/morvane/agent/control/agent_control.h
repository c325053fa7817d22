// The agent's AgentControl bodies: each passes the request gate first and
// then does its own work; methods whose bodies are not here yet keep the
// service's Unimplemented answer.
#pragma once

#include "morvane/agent/control/peer_notices.h"
#include "morvane/agent/control/processing_switches.h"
#include "morvane/agent/control/request_gate.h"
#include "morvane/agent/verify/archive_verifier.h"
#include "morvane/protocol/control/agent_control_service.h"

namespace morvane::agent {

// The gate's view of a call as the server hands it over.
GateCall gate_call(const protocol::CallContext& call);

class AgentControl : public protocol::AgentControlService {
 public:
  explicit AgentControl(ControlService service) : service_(std::move(service)) {}

  const ControlService& service() const { return service_; }
  // Where Enroll and Notify hand pair-back and address checks; idle until
  // set. Set it before the server starts.
  void set_peer_tasks(std::shared_ptr<PeerTasks> tasks) { peer_tasks_ = std::move(tasks); }
  // The agent's one archive verifier; the three verification methods stay
  // Unimplemented until it is set. Set it before the server starts.
  void set_archive_verifier(std::shared_ptr<ArchiveVerifier> verifier) { verifier_ = std::move(verifier); }
  // How SetProcessing starts and stops change tracking, once it runs; until
  // set only the stored switch changes. Set it before the server starts.
  void set_change_tracking_switch(ChangeTrackingSwitch change_tracking) {
    change_tracking_ = std::move(change_tracking);
  }

  protocol::BodyResult<protocol::pb::EnrollResponse> enroll(const protocol::CallContext& call,
                                                            const protocol::pb::EnrollRequest& request) override;
  protocol::BodyResult<protocol::pb::NotifyResponse> notify(const protocol::CallContext& call,
                                                            const protocol::pb::NotifyRequest& request) override;

  protocol::BodyResult<protocol::pb::AgentState> get_state(const protocol::CallContext& call,
                                                           const protocol::pb::StateRequest& request) override;
  protocol::BodyResult<protocol::pb::OperationList> list_operations(
      const protocol::CallContext& call, const protocol::pb::OperationsRequest& request) override;
  protocol::BodyResult<protocol::pb::OperationInfo> control_operation(
      const protocol::CallContext& call, const protocol::pb::OperationControlRequest& request) override;
  protocol::BodyResult<protocol::pb::ThumbnailSettings> set_thumbnail_settings(
      const protocol::CallContext& call, const protocol::pb::ThumbnailSettingsRequest& request) override;

  protocol::BodyResult<protocol::pb::PairCode> create_pair_code(const protocol::CallContext& call,
                                                                const protocol::pb::PairCodeRequest& request) override;
  protocol::BodyResult<protocol::pb::RenewCertificateResponse> renew_certificate(
      const protocol::CallContext& call, const protocol::pb::RenewCertificateRequest& request) override;
  protocol::BodyResult<protocol::pb::TablePage> pull_table(const protocol::CallContext& call,
                                                           const protocol::pb::TableRequest& request) override;
  protocol::BodyResult<protocol::pb::FolderPage> pull_folder(const protocol::CallContext& call,
                                                             const protocol::pb::FolderPageRequest& request) override;
  protocol::BodyResult<protocol::pb::VerifyFilesResponse> verify_files(
      const protocol::CallContext& call, const protocol::pb::VerifyFilesRequest& request) override;
  protocol::BodyResult<protocol::pb::DeleteFilesResponse> delete_files(
      const protocol::CallContext& call, const protocol::pb::DeleteFilesRequest& request) override;
  protocol::BodyResult<protocol::pb::FolderList> list_folders(const protocol::CallContext& call,
                                                              const protocol::pb::FolderRequest& request) override;
  protocol::BodyResult<protocol::pb::HeldFolders> list_held_folders(
      const protocol::CallContext& call, const protocol::pb::HeldFoldersRequest& request) override;

  // TriggerScan and ScanFiles stay Unimplemented on an agent without a
  // scanner; CancelScan and GetScanProgress then see every folder idle.
  protocol::BodyResult<protocol::pb::CommandReceipt> trigger_scan(const protocol::CallContext& call,
                                                                  const protocol::pb::ScanRequest& request) override;
  protocol::BodyResult<protocol::pb::CommandReceipt> cancel_scan(const protocol::CallContext& call,
                                                                 const protocol::pb::ScanRequest& request) override;
  protocol::BodyResult<protocol::pb::ScanProgress> get_scan_progress(
      const protocol::CallContext& call, const protocol::pb::ProgressRequest& request) override;
  protocol::BodyResult<protocol::pb::LocalReply> scan_files(const protocol::CallContext& call,
                                                            const protocol::pb::ScanFilesRequest& request) override;

  protocol::BodyResult<protocol::pb::CommandReceipt> start_archive_verify(
      const protocol::CallContext& call, const protocol::pb::ArchiveVerifyRequest& request) override;
  protocol::BodyResult<protocol::pb::ArchiveVerifyReport> get_archive_verify(
      const protocol::CallContext& call, const protocol::pb::ArchiveVerifyRequest& request) override;
  protocol::BodyResult<protocol::pb::CommandReceipt> cancel_archive_verify(
      const protocol::CallContext& call, const protocol::pb::ArchiveVerifyRequest& request) override;

  protocol::BodyResult<protocol::pb::ProcessingState> set_processing(
      const protocol::CallContext& call, const protocol::pb::ProcessingRequest& request) override;
  protocol::BodyResult<protocol::pb::BinFolders> set_bin_folders(const protocol::CallContext& call,
                                                                 const protocol::pb::BinFoldersRequest& request) override;
  protocol::BodyResult<protocol::pb::RemoteFolder> set_folder_schedule(
      const protocol::CallContext& call, const protocol::pb::FolderScheduleRequest& request) override;

  protocol::StreamResult pull_blob(const protocol::CallContext& call, const protocol::pb::BlobRequest& request) override;
  protocol::StreamResult pull_file(const protocol::CallContext& call,
                                   const protocol::pb::PullFileRequest& request) override;

 private:
  ControlService service_;
  std::shared_ptr<PeerTasks> peer_tasks_ = idle_peer_tasks();
  std::shared_ptr<ArchiveVerifier> verifier_;
  ChangeTrackingSwitch change_tracking_;
};

}  // namespace morvane::agent
