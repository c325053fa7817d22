// VerifyFiles: re-reads catalogued files and tells, file by file, whether
// their bytes are still those the catalogue recorded. Findings of files
// found missing, modified, corrupted or unreadable, and the stamps of files
// that verified, are written together once every file has been read.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "morvane/agent/control/request_gate.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

inline constexpr std::string_view kNotLocal = "this file is not local to this agent";
inline constexpr std::string_view kConsoleDigestStale =
    "the agent catalogued another version of this file since this console last synced";

// One FileCheck per locator, in order; a problem of one file never fails
// the batch. Fails only on the folder map, the catalogue open or the final
// write (then nothing of the request is recorded).
AgentResult<std::vector<protocol::pb::FileCheck>> verify_files(
    const AgentStore& store, const google::protobuf::RepeatedPtrField<protocol::pb::FileLocator>& files);

// After the gate and the batch check: the checks, and event files_verified
// with how many were asked and how many neither verified nor were offline.
std::expected<protocol::pb::VerifyFilesResponse, grpc::Status> verify_files_body(
    const ControlService& service, const GateCall& call, const protocol::pb::VerifyFilesRequest& request);

}  // namespace morvane::agent
