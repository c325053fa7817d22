// Where every desktop operation on a paired agent starts: the console
// database `controller.sqlite`, the connection facts of one agent, and a new
// TLS connection to that agent for the one operation.
//
// Trust in the agent is the pinned fingerprint alone: the SHA-256 of the
// agent's certificate as stored at pairing. Chain, name and validity play no
// part, and no root certificate is trusted. Nothing is cached: each
// operation opens its own database connection and its own agent connection,
// closes the database before the network is used, and drops both when done.
//
// Connecting and calling block their thread (gRPC's synchronous waits,
// SQLite's busy timeout): run them on the blocking pool, never on task
// threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "morvane/catalog/database/database.h"

namespace morvane::desktop {

// What a paired agent's `agents` row says about reaching it.
struct AgentConnectionFacts {
  std::string console_id;       // this console's id at the agent
  std::string endpoint;         // "https://host:port", used unchanged
  std::string fingerprint;      // SHA-256 of the agent's certificate, hex (separators allowed)
  std::string client_cert_pem;  // the console's certificate, issued by the agent
  std::string key_path;         // the console's private key (PEM file)
  std::uint64_t data_version = 0;
  std::int64_t client_cert_expires_at = 0;  // Unix seconds
};

// A failed call to an agent: `retry_later` when trying again later may
// succeed (transient), false when it is final.
struct AgentCallError {
  bool retry_later = false;
  std::string message;
};

// Per-call time limits that callers pass to connect_agent.
inline constexpr std::chrono::seconds kFileCallLimit{900};     // verify, delete, download
inline constexpr std::chrono::seconds kCheckCallLimit{60};     // checks, refresh, pairing, scans, settings
inline constexpr std::chrono::seconds kScanFilesCallLimit{10};  // file queries of a remote scan
inline constexpr std::chrono::seconds kShortCallLimit{5};      // operations, progress, cancellation

// One attempt for TCP, TLS and HTTP/2 together: gRPC cannot time them apart.
inline constexpr std::chrono::seconds kConnectLimit{20};

// The largest answer message accepted (32 MiB).
inline constexpr int kMaxAnswerBytes = 33'554'432;

inline constexpr std::string_view kNoLongerPaired = "this agent is no longer paired";
inline constexpr std::string_view kTransportError = "transport error";

// Opens controller.sqlite in `data_folder` (the library store's opener:
// legacy rename, busy timeout, foreign keys, console migrations) and puts it
// in WAL mode. Fails with the database layer's text.
std::expected<catalog::Database, std::string> open_controller_db(const std::filesystem::path& data_folder);

// The connection facts of `agent_id`; "Query returned no rows" when it has no
// row. A text column holding anything but text fails the read; a negative
// data version reads as 0.
std::expected<AgentConnectionFacts, std::string> load_agent_connection(catalog::Database& db,
                                                                       std::string_view agent_id);

// One HTTP/2 connection over TLS to one agent, ready when connect_agent
// returns it. It never reconnects: once it is no longer ready every call on
// it fails. Closed when dropped.
class AgentConnection {
 public:
  AgentConnection(std::shared_ptr<grpc::Channel> channel, std::chrono::milliseconds call_time_limit)
      : channel_(std::move(channel)), call_time_limit_(call_time_limit) {}

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  std::chrono::milliseconds call_time_limit() const { return call_time_limit_; }
  // Whether the connection can still take a call.
  bool ready() const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::chrono::milliseconds call_time_limit_;
};

struct ConnectOptions {
  std::chrono::milliseconds call_time_limit = kCheckCallLimit;
  // Enrolment goes without one; every other operation presents it.
  bool present_client_certificate = true;
  std::chrono::milliseconds connect_limit = kConnectLimit;
};

// Connects to the agent the facts name. In order, each failure ending it:
// the fingerprint's own texts (before any file or host is touched);
// "cannot read console key: <reason>"; "invalid URI"; "transport error" when
// the certificate or key text is unusable; "cannot connect to agent
// <endpoint>: transport error[: <cause>]..." when the agent is not reached,
// refuses the pin or does not speak HTTP/2 in time.
std::expected<AgentConnection, std::string> connect_agent(const AgentConnectionFacts& facts,
                                                          const ConnectOptions& options);

}  // namespace morvane::desktop
