/*
 * Sends one request to the agent on this computer over a Unix socket with gRPC and returns its
 * JSON answer. local_call refuses to run on a task-pool thread, then connects through
 * connect_local_agent, which tries socket paths in order. It builds a LocalRequest from the
 * folders and compact JSON parameters, makes one unary call on a fixed method path with a generic
 * stub, and parses result_json. Each call opens its own channel; nothing is kept between calls.
 */
#include "morvane/desktop/local_link/local_link.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "morvane/base/executor/executor.h"
#include "morvane/base/files/data_dirs.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/json/json_reader.h"
#include "morvane/protocol/transport/generic_call.h"
#include "morvane/protocol/transport/local_socket_path.h"

namespace morvane::desktop {

namespace {

constexpr std::string_view kSocketName = "controller.sock";
constexpr char kCallPath[] = "/morvane.agent.v1.LocalCatalog/Call";

// A connected, non-blocking, close-on-exec socket, or the reason it is not.
// A Unix socket connects at once or not at all: EAGAIN (the server's queue
// is full) is a failure like any other, never a connection in progress.
std::expected<base::UniqueFd, std::string> connect_socket(const std::filesystem::path& path) {
  auto address = protocol::LocalSocketAddress::of(path);
  if (!address) return std::unexpected(address.error());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(base::errno_text(errno));
  int rc;
  do {
    // connect is retried only when a signal interrupts it.
    rc = ::connect(fd.get(), address->get(), address->size());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(base::errno_text(errno));
  return fd;
}

}  // namespace

std::vector<std::filesystem::path> local_socket_paths(const base::EnvLookup& env) {
  // The environment variable replaces both default paths, leaving one path to try.
  if (auto chosen = env("MORVANE_AGENT_SOCKET")) return {std::filesystem::path(*chosen)};
  // The user's own agent socket is tried before the system-wide one.
  return {base::resolve_agent_data_dir(std::nullopt, base::AgentScope::User, env) / kSocketName,
          base::agent_system_data_dir() / kSocketName};
}

std::expected<std::shared_ptr<grpc::Channel>, std::string> connect_local_agent(const base::EnvLookup& env) {
  std::vector<std::string> failures;
  for (const auto& path : local_socket_paths(env)) {
    struct stat st {};
    // Missing paths are skipped without a record. With no socket file at all, the result is
    // kAgentNotRunning; otherwise each failure is listed, for example "…/controller.sock:
    // Connection refused".
    if (::stat(path.c_str(), &st) != 0) continue;
    auto fd = connect_socket(path);
    if (!fd) {
      failures.push_back(fmt::format("{}: {}", path.string(), fd.error()));
      continue;
    }
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(kLocalReceiveLimit);
    // -1 removes the send limit, while received messages stay capped at kLocalReceiveLimit.
    args.SetMaxSendMessageSize(-1);
    // gRPC owns the descriptor from here on.
    return grpc::CreateCustomInsecureChannelFromFd("local", fd->release(), args);
  }
  if (failures.empty()) return std::unexpected(std::string(kAgentNotRunning));
  return std::unexpected(
      fmt::format("the agent on this computer does not answer ({})", fmt::join(failures, "; ")));
}

std::expected<std::string, std::string> compact_json(const nlohmann::json& value) {
  try {
    // nlohmann::json keeps object keys in a std::map, so they come out in
    // ascending byte order.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("the request's parameters hold text that is not UTF-8"));
  }
}

std::expected<protocol::pb::LocalRequest, std::string> build_local_request(std::string_view operation,
                                                                           const std::vector<LocalFolder>& folders,
                                                                           const nlohmann::json& params) {
  auto text = compact_json(params);
  if (!text) return std::unexpected(std::move(text.error()));
  protocol::pb::LocalRequest request;
  request.set_operation(std::string(operation));
  // Folders are copied field by field and keep their order.
  for (const auto& f : folders) {
    auto& out = *request.add_folders();
    out.set_agent_uuid(f.agent_uuid);
    out.set_remote_folder_uuid(f.remote_folder_uuid);
    out.set_label(f.label);
    out.set_role(f.role);
    out.set_category(f.category);
    out.set_logical_name(f.logical_name);
    out.set_user_label(f.user_label);
    out.set_access_root(f.access_root);
  }
  request.set_params_json(std::move(*text));
  return request;
}

std::expected<nlohmann::json, std::string> read_local_answer(std::string_view text) {
  auto value = base::read_json_as<nlohmann::json>(
      text, base::JsonReadOptions{.max_depth = 128, .repeated_keys = base::RepeatedKeys::last_wins});
  if (value) return std::move(*value);
  auto error = value.error();
  // Nothing was read of an empty text: its end lies before the first column.
  if (text.empty()) error.column = 0;
  return std::unexpected(error.message());
}

void require_blocking_thread(std::string_view what) {
  // Any other thread returns at once. On a task-pool thread, the process writes a message and
  // aborts instead of blocking the pool.
  if (!base::on_task_pool_thread()) return;
  std::fprintf(stderr,
               "fatal: %.*s blocks its thread on the local agent link and must not run on a task-pool thread\n",
               static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

std::expected<nlohmann::json, std::string> local_call(std::string_view operation,
                                                      const std::vector<LocalFolder>& folders,
                                                      const nlohmann::json& params) {
  require_blocking_thread("local_call");
  auto channel = connect_local_agent();
  if (!channel) return std::unexpected(std::move(channel.error()));
  auto request = build_local_request(operation, folders, params);
  if (!request) return std::unexpected(std::move(request.error()));
  grpc::GenericStub stub(*channel);
  grpc::ClientContext context;
  auto reply = protocol::unary_call<protocol::pb::LocalReply>(stub, context, kCallPath, *request);
  // A failed call returns the gRPC status message as its error text.
  if (!reply) return std::unexpected(reply.error().error_message());
  return read_local_answer(reply->result_json());
}

}  // namespace morvane::desktop
