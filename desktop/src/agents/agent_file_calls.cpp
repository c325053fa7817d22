/*
 * Runs VerifyFiles and DeleteFiles against a paired agent and records each answered call. Both
 * functions connect through connect_paired_agent and fill the request with the console id,
 * protocol version and file locators. Timing starts only after connecting. An answer adds traffic
 * and one event whose text counts results in a chosen state against the files sent; a failed call
 * returns the described status and records nothing.
 */
#include "morvane/desktop/agents/agent_file_calls.h"

#include <algorithm>
#include <chrono>

#include "morvane/base/crypto/uuid.h"
#include "morvane/desktop/agents/agent_call_outcome.h"
#include "morvane/desktop/agents/agent_control_client.h"
#include "morvane/desktop/agents/agent_events.h"
#include "morvane/protocol/messages/conventions.h"

namespace morvane::desktop {
namespace {

// Counts the results whose state string equals state. Works for any container of messages that
// have a state() accessor.
template <class Results>
std::size_t count_in_state(const Results& results, std::string_view state) {
  return static_cast<std::size_t>(
      std::count_if(results.begin(), results.end(), [&](const auto& result) { return result.state() == state; }));
}

// For example, tally(3, 5, "staged") gives "3 of 5 files staged".
std::string tally(std::size_t done, std::size_t sent, std::string_view what) {
  return std::to_string(done) + " of " + std::to_string(sent) + " files " + std::string(what);
}

// The bookkeeping of an answered call: traffic, then one event whose
// duration starts after connecting.
void record_answered(const std::filesystem::path& data_folder, std::string_view agent_id, std::string_view kind,
                     std::chrono::steady_clock::time_point started, const google::protobuf::Message& request,
                     const google::protobuf::Message& answer, std::string text) {
  // Traffic is measured as the serialized sizes of the request and the answer.
  add_agent_traffic(data_folder, agent_id, static_cast<std::int64_t>(request.ByteSizeLong()),
                    static_cast<std::int64_t>(answer.ByteSizeLong()));
  record_agent_event(data_folder, agent_id, kind, started, 0, AgentEventOutcome::success(std::move(text)));
}

void add_files(const std::vector<pb::FileLocator>& files, google::protobuf::RepeatedPtrField<pb::FileLocator>* into) {
  // Reserves room for all locators, then copies each one into the repeated field.
  into->Reserve(static_cast<int>(files.size()));
  for (const auto& file : files) *into->Add() = file;
}

}  // namespace

std::string_view disposal_event_verb(base::Disposal disposal) {
  switch (disposal) {
    case base::Disposal::Delete: return "deleted";
    case base::Disposal::Bin: return "moved to the Bin";
    case base::Disposal::Stage: return "staged";
  }
  // Fallback for a value outside the three enumerators.
  return "deleted";
}

std::expected<std::vector<pb::FileCheck>, AgentCallError> verify_agent_files(const std::filesystem::path& data_folder,
                                                                            std::string_view agent_id,
                                                                            const std::vector<pb::FileLocator>& files) {
  auto agent = connect_paired_agent(data_folder, agent_id);
  if (!agent) return std::unexpected(std::move(agent.error()));

  pb::VerifyFilesRequest request;
  request.set_console_id(agent->facts.console_id);
  request.set_protocol(protocol::kProtocolVersion);
  add_files(files, request.mutable_files());

  const auto started = std::chrono::steady_clock::now();
  auto answer = agent->client->verify_files(request);
  if (!answer) return std::unexpected(describe_agent_status(answer.error()));

  record_answered(data_folder, agent_id, kEventVerifyFiles, started, request, *answer,
                  tally(count_in_state(answer->results(), kFileVerified), files.size(), "matched their hash"));
  return std::vector<pb::FileCheck>(answer->results().begin(), answer->results().end());
}

std::expected<DeletedFiles, AgentCallError> delete_agent_files(const std::filesystem::path& data_folder,
                                                               std::string_view agent_id,
                                                               const std::vector<pb::FileLocator>& files,
                                                               base::Disposal disposal) {
  auto agent = connect_paired_agent(data_folder, agent_id);
  if (!agent) return std::unexpected(std::move(agent.error()));

  pb::DeleteFilesRequest request;
  request.set_console_id(agent->facts.console_id);
  request.set_protocol(protocol::kProtocolVersion);
  // Every delete call gets a fresh random request id.
  request.set_request_id(base::new_uuid_v4());
  add_files(files, request.mutable_files());
  request.set_mode(std::string(base::disposal_word(disposal)));

  const auto started = std::chrono::steady_clock::now();
  auto answer = agent->client->delete_files(request);
  if (!answer) return std::unexpected(describe_agent_status(answer.error()));

  record_answered(data_folder, agent_id, kEventDeleteFiles, started, request, *answer,
                  tally(count_in_state(answer->results(), kFileDeleted), files.size(),
                        disposal_event_verb(disposal)));
  // Returns the per-file results together with the answer's data_version.
  return DeletedFiles{std::vector<pb::FileDeletion>(answer->results().begin(), answer->results().end()),
                      answer->data_version()};
}

}  // namespace morvane::desktop
