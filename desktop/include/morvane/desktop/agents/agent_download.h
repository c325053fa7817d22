// Copies one catalogued file from the paired agent that holds it into a
// local file the caller names, over the answer stream PullFile.
//
// Every chunk is checked before it is written: it must start exactly where
// the copy ends and carry the SHA-256 of its bytes. A broken transfer (a
// damaged chunk, a transient status, a connection lost, a stream that ends
// before its last chunk) is resumed from the last good byte on a new
// connection, three attempts in all; nothing already written is asked for
// again. The BLAKE3 digest of the bytes written is computed on the way, so
// the copy is never read back: the caller compares it and the byte count
// with the catalogue's. Progress is the running count of bytes written,
// reported after each chunk; it never decreases across attempts.
//
// The destination is opened without following a link and without blocking
// and must turn out to be a regular file: a link, FIFO, device or folder is
// refused before anything is counted. It is never removed here: after a
// failure it holds exactly the verified bytes received, in order.
//
// Whatever the outcome once the destination is open, the bytes written are
// added to the agent's received traffic and one "file_download" event is
// recorded (detail: the relative path, or "<path>: <error>").
//
// Blocks throughout (connecting, reading the stream, writing): run it where
// blocking is allowed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include <grpcpp/support/status.h>

#include "morvane/agent/v1/agent_control.pb.h"
#include "morvane/catalog/hashing/content_hash.h"
#include "morvane/desktop/agents/agent_connection.h"

namespace morvane::desktop {

namespace pb = ::morvane::agent::v1;

inline constexpr std::string_view kAgentTooOldToSendFiles = "this agent is too old to send files; update it";
inline constexpr std::string_view kDamagedChunk = "a damaged chunk arrived";
inline constexpr std::string_view kAgentStoppedSending = "the agent stopped sending the file";
inline constexpr std::string_view kCouldNotWriteCopy = "could not write the copy: ";
inline constexpr std::uint32_t kDownloadAttempts = 3;

struct DownloadedFile {
  std::uint64_t bytes = 0;
  catalog::ContentDigest digest{};  // BLAKE3 of exactly the bytes written
};

using DownloadProgress = std::function<void(std::uint64_t bytes_written)>;

// The file-transfer reading of a failed PullFile: as for the other file
// calls, except that an agent without the method is told to update so it
// can send files.
AgentCallError describe_pull_file_status(const grpc::Status& status);

// Downloads `locator`'s file from `agent_id` into `destination` (created,
// or truncated when it exists). `progress` may be empty; it runs on the
// calling thread once per chunk and must not block.
std::expected<DownloadedFile, AgentCallError> download_agent_file(const std::filesystem::path& data_folder,
                                                                 std::string_view agent_id,
                                                                 const pb::FileLocator& locator,
                                                                 const std::filesystem::path& destination,
                                                                 const DownloadProgress& progress);

}  // namespace morvane::desktop
