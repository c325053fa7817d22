// The three AgentControl bodies of archive verification, each behind the
// request gate: start a run, report on the active or latest run with its
// newest findings, and ask the active run to stop.
#pragma once

#include <cstdint>
#include <expected>

#include <grpcpp/support/status.h>

#include "morvane/agent/control/request_gate.h"
#include "morvane/agent/verify/archive_verifier.h"
#include "morvane/protocol/messages/messages.h"

namespace morvane::agent {

// Findings in a report when the request asks for none in particular, and
// the most it may ask for.
inline constexpr std::uint32_t kDefaultReportFindings = 500;
inline constexpr std::uint32_t kMaxReportFindings = 10'000;

// After the gate: accepted with "verification <run id> started", or not
// accepted with kVerificationAlreadyRunning (checked before the folder ids).
// Every failure of the start (an unknown folder, a listing, lock or insert
// failure) is InvalidArgument with its own top-level message.
std::expected<protocol::pb::CommandReceipt, grpc::Status> start_archive_verify(
    const ControlService& service, ArchiveVerifier& verifier, const GateCall& call,
    const protocol::pb::ArchiveVerifyRequest& request);

// After the gate: the live status while a run is active, else this agent's
// latest recorded run ("idle" and zeros without one), with the newest
// findings of the latest recorded run (and those recorded outside any run
// since it started), at most finding_limit of them, and their full count.
// Catalogue failures are Internal with their own top-level message.
std::expected<protocol::pb::ArchiveVerifyReport, grpc::Status> get_archive_verify(
    const ControlService& service, const ArchiveVerifier& verifier, const GateCall& call,
    const protocol::pb::ArchiveVerifyRequest& request);

// After the gate: always accepted, with kVerificationCancelRequested or
// kNoVerificationRunning; does not wait for the run to stop.
std::expected<protocol::pb::CommandReceipt, grpc::Status> cancel_archive_verify(
    const ControlService& service, ArchiveVerifier& verifier, const GateCall& call,
    const protocol::pb::ArchiveVerifyRequest& request);

}  // namespace morvane::agent
