// The desktop's link to the agent on this computer: the LocalCatalog gRPC
// service on the agent's controller.sock.
//
// Every request stands alone: the candidate socket paths are built afresh,
// one connection is opened for it and dropped when it ends. Nothing is
// pooled, cached or retried, so an agent that starts later is found by the
// next request.
//
// The calls block their thread while gRPC does the I/O. They run on the
// blocking pool, a media pool thread or a test's own thread; a call from a
// task-pool thread is a programming error that ends the program.
//
// Failures are one text meant for the user, which callers pass on as it is.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/base/process/env.h"
#include "morvane/protocol/messages/messages.h"

namespace grpc {
class Channel;
}

namespace morvane::desktop {

// One folder of the library in a request (LocalFolder fields 1..8).
struct LocalFolder {
  std::string agent_uuid, remote_folder_uuid, label, role, category, logical_name, user_label, access_root;
};

// Largest message the desktop accepts from the link (the gRPC default).
inline constexpr int kLocalReceiveLimit = 4'194'304;

inline constexpr std::string_view kAgentNotRunning = "the agent on this computer is not running";

// Where the agent's socket may be, in trial order: MORVANE_AGENT_SOCKET alone
// when it is set (even to the empty text); else controller.sock in the
// user's agent data folder, then in the machine-wide agent's.
std::vector<std::filesystem::path> local_socket_paths(const base::EnvLookup& env = base::process_env());

// A channel on a fresh connection to the first candidate that answers. A
// candidate that does not exist is skipped; one that exists (a directory
// too) and cannot be connected is recorded as "<path>: <reason>". With
// nothing recorded: "the agent on this computer is not running"; else
// "the agent on this computer does not answer (<failures joined by "; ">)".
std::expected<std::shared_ptr<grpc::Channel>, std::string> connect_local_agent(
    const base::EnvLookup& env = base::process_env());

// The request message: the operation, a copy of the folders in their order
// and the parameters as compact JSON. Fails only when the parameters hold
// text that is not UTF-8.
std::expected<protocol::pb::LocalRequest, std::string> build_local_request(std::string_view operation,
                                                                           const std::vector<LocalFolder>& folders,
                                                                           const nlohmann::json& params);

// JSON text as the link writes it: no white space, object keys in ascending
// byte order, UTF-8 written as is.
std::expected<std::string, std::string> compact_json(const nlohmann::json& value);

// An answer text read as exactly one JSON value (nesting at most 128, a key
// repeated in one object keeps its last value); the failure is the reader's
// message ending in " at line L column C" (an empty text: line 1 column 0).
std::expected<nlohmann::json, std::string> read_local_answer(std::string_view text);

// Ends the program when called on a task-pool thread: the link blocks its
// caller. `what` names the caller in the message.
void require_blocking_thread(std::string_view what);

// One unary Call: the reply's result_json read by read_local_answer, or the
// connector's text, the call's status message, or the reader's message.
std::expected<nlohmann::json, std::string> local_call(std::string_view operation,
                                                      const std::vector<LocalFolder>& folders,
                                                      const nlohmann::json& params);

}  // namespace morvane::desktop
