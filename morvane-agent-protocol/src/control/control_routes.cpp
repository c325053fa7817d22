/*
 * Builds the fixed table that maps each control method name to its call shape, its request and
 * answer descriptors, a request factory and a typed runner. It also finds a route from a request
 * path. Each route is made from templates bound to a member-function pointer of
 * AgentControlService, so a runner only casts the generic request to the route's type and calls
 * the body. Unary runners encode the answer and carry its metadata, while streaming runners return
 * the body's result untouched. Because the cast is not checked, the request must come from the
 * same route's new_request.
 */
#include "morvane/protocol/control/control_routes.h"

#include <array>

#include "morvane/protocol/messages/codec.h"
#include "morvane/protocol/messages/conventions.h"

namespace morvane::protocol {
namespace {

// On failure the body's status passes through unchanged; on success only the encoded bytes and the
// metadata leave, and the message object is dropped.
template <class Req, class Ans, BodyResult<Ans> (AgentControlService::*Body)(const CallContext&, const Req&)>
UnaryOutcome run_unary(AgentControlService& service, const CallContext& call, const google::protobuf::Message& request) {
  auto result = (service.*Body)(call, static_cast<const Req&>(request));
  if (!result) return std::unexpected(std::move(result.error()));
  return EncodedReply{encode_message(result->message), std::move(result->metadata)};
}

template <class Req, StreamResult (AgentControlService::*Body)(const CallContext&, const Req&)>
StreamResult run_stream(AgentControlService& service, const CallContext& call, const google::protobuf::Message& request) {
  return (service.*Body)(call, static_cast<const Req&>(request));
}

template <class M>
const google::protobuf::Descriptor* descriptor_of() {
  return M::descriptor();
}

template <class M>
std::unique_ptr<google::protobuf::Message> new_message() {
  return std::make_unique<M>();
}

template <class Req, class Ans, BodyResult<Ans> (AgentControlService::*Body)(const CallContext&, const Req&)>
constexpr ControlRoute unary(std::string_view method) {
  // Unary routes fill run_unary and leave run_stream null, and streaming routes do the reverse. A
  // streaming route's answer descriptor is always BlobChunk, so a caller must choose the runner by
  // shape.
  return ControlRoute{method,           CallShape::Unary, &descriptor_of<Req>, &descriptor_of<Ans>,
                      &new_message<Req>, &run_unary<Req, Ans, Body>, nullptr};
}

template <class Req, StreamResult (AgentControlService::*Body)(const CallContext&, const Req&)>
constexpr ControlRoute streaming(std::string_view method) {
  return ControlRoute{method,           CallShape::ServerStreaming, &descriptor_of<Req>, &descriptor_of<pb::BlobChunk>,
                      &new_message<Req>, nullptr,                    &run_stream<Req, Body>};
}

using S = AgentControlService;

// The size 26 has to be raised when a route is added, because extra initializers do not compile.
const std::array<ControlRoute, 26> kRoutes = {
    unary<pb::EnrollRequest, pb::EnrollResponse, &S::enroll>("Enroll"),
    unary<pb::StateRequest, pb::AgentState, &S::get_state>("GetState"),
    unary<pb::FolderRequest, pb::FolderList, &S::list_folders>("ListFolders"),
    unary<pb::ScanRequest, pb::CommandReceipt, &S::trigger_scan>("TriggerScan"),
    unary<pb::ScanRequest, pb::CommandReceipt, &S::cancel_scan>("CancelScan"),
    unary<pb::ProgressRequest, pb::ScanProgress, &S::get_scan_progress>("GetScanProgress"),
    unary<pb::ScanFilesRequest, pb::LocalReply, &S::scan_files>("ScanFiles"),
    unary<pb::OperationsRequest, pb::OperationList, &S::list_operations>("ListOperations"),
    unary<pb::OperationControlRequest, pb::OperationInfo, &S::control_operation>("ControlOperation"),
    unary<pb::ProcessingRequest, pb::ProcessingState, &S::set_processing>("SetProcessing"),
    unary<pb::BinFoldersRequest, pb::BinFolders, &S::set_bin_folders>("SetBinFolders"),
    unary<pb::ThumbnailSettingsRequest, pb::ThumbnailSettings, &S::set_thumbnail_settings>("SetThumbnailSettings"),
    unary<pb::FolderScheduleRequest, pb::RemoteFolder, &S::set_folder_schedule>("SetFolderSchedule"),
    unary<pb::PairCodeRequest, pb::PairCode, &S::create_pair_code>("CreatePairCode"),
    unary<pb::RenewCertificateRequest, pb::RenewCertificateResponse, &S::renew_certificate>("RenewCertificate"),
    unary<pb::VerifyFilesRequest, pb::VerifyFilesResponse, &S::verify_files>("VerifyFiles"),
    unary<pb::DeleteFilesRequest, pb::DeleteFilesResponse, &S::delete_files>("DeleteFiles"),
    streaming<pb::PullFileRequest, &S::pull_file>("PullFile"),
    unary<pb::ArchiveVerifyRequest, pb::CommandReceipt, &S::start_archive_verify>("StartArchiveVerify"),
    unary<pb::ArchiveVerifyRequest, pb::ArchiveVerifyReport, &S::get_archive_verify>("GetArchiveVerify"),
    unary<pb::ArchiveVerifyRequest, pb::CommandReceipt, &S::cancel_archive_verify>("CancelArchiveVerify"),
    unary<pb::TableRequest, pb::TablePage, &S::pull_table>("PullTable"),
    unary<pb::FolderPageRequest, pb::FolderPage, &S::pull_folder>("PullFolder"),
    streaming<pb::BlobRequest, &S::pull_blob>("PullBlob"),
    unary<pb::HeldFoldersRequest, pb::HeldFolders, &S::list_held_folders>("ListHeldFolders"),
    unary<pb::NotifyRequest, pb::NotifyResponse, &S::notify>("Notify"),
};

}  // namespace

std::span<const ControlRoute> control_routes() { return kRoutes; }

// Accepts only /<service>/<method> with a non-empty method; for /<service>/GetState?x=1 the query
// is dropped and GetState is looked up. Everything after the second slash counts as the method, so
// a path like /<service>/Get/State finds nothing.
const ControlRoute* find_control_route(std::string_view path) {
  // The query is not part of the path.
  if (const auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  const std::string_view service = kAgentControlService;
  // The size test comes first so that index service.size()+1 is in range; the +3 covers both
  // slashes and at least one method character.
  if (path.size() < service.size() + 3 || path[0] != '/' || path.substr(1, service.size()) != service ||
      path[service.size() + 1] != '/') {
    return nullptr;
  }
  const std::string_view method = path.substr(service.size() + 2);
  // This is a linear scan with exact comparison; if two entries shared a name, the earlier one
  // would win.
  for (const auto& route : kRoutes) {
    if (route.method == method) return &route;
  }
  return nullptr;
}

}  // namespace morvane::protocol
