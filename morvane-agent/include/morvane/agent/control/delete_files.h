// DeleteFiles: removes catalogued files of published folders for a console,
// each only while its catalogue entry is still the version the console
// decided on and the file on disk still matches that entry. Every file gets
// its own outcome; a file that leaves its folder, or is found gone, is
// marked missing and keeps its catalogue row.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "morvane/agent/control/request_gate.h"
#include "morvane/agent/disposal/disposal.h"
#include "morvane/catalog/verification/file_verification.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

enum class DeleteMode { Delete, Bin, Stage };

inline constexpr std::string_view kRequestIdNotUuid = "request id must be a UUID";
inline constexpr std::string_view kUnknownDeleteMode = "mode must be \"delete\", \"bin\" or \"stage\"";
inline constexpr std::string_view kNoStageFolder =
    "this agent has no stage folder: choose one under Agents \u2192 Bin folders";
inline constexpr std::string_view kCatalogueChanged =
    "the agent catalogued another version of this file since this console last synced";
inline constexpr std::string_view kFileChangedOnDisk =
    "the file changed since it was catalogued; rescan the folder first";
inline constexpr std::string_view kAlreadyGone = "the file was already gone";
inline constexpr std::string_view kNotAttempted = "not attempted: ";

// A request id in any of the forms a UUID is written in: 32 hex digits,
// hyphenated (36), hyphenated in braces (38) or as a URN (45).
bool is_request_uuid(std::string_view text);

// Seams for tests: what happens right before a file is disposed of, the
// disposal itself and the missing mark. Unset members do the real work.
struct DeleteHooks {
  std::function<void(const catalog::ResolvedFile&)> before_disposal;
  std::function<AgentResult<std::string>(const DisposalTarget&, const catalog::ResolvedFile&)> dispose;
  std::function<AgentResult<void>(const AgentStore&, std::int64_t file_id)> mark_missing;
};

// The file's row gets missing_at and a 'missing' location event, under the
// catalogue writer, unless it already carries missing_at.
AgentResult<void> mark_file_missing(const AgentStore& store, std::int64_t file_id);

// The blocking part. Whole-request refusals are FailedPrecondition (Bin
// and stage settings) or Internal; once a missing mark fails, no further
// file is disposed of: the later ones answer "failed" with "not attempted: "
// and the failure, and the failure is logged.
std::expected<protocol::pb::DeleteFilesResponse, grpc::Status> delete_files(
    const ControlService& service, std::string_view console_id,
    const google::protobuf::RepeatedPtrField<protocol::pb::FileLocator>& files, DeleteMode mode,
    const DeleteHooks& hooks = {});

// After the gate: the request id, the batch and the mode are checked before
// any file; a batch with a deleted file wakes the peers; event files_deleted.
std::expected<protocol::pb::DeleteFilesResponse, grpc::Status> delete_files_body(
    const ControlService& service, const GateCall& call, const protocol::pb::DeleteFilesRequest& request,
    const DeleteHooks& hooks = {});

}  // namespace morvane::agent
