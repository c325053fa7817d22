// PullBlob and PullFile: a stored thumbnail or a catalogued media file sent
// as checksummed chunks from a requested offset.
//
// Both open their file once, from the folder's descriptor without following
// any link (resolve_file_path, then ResolvedFile::open_for_reading), and
// read only that descriptor afterwards: a link swapped into the path after
// the check cannot make them send a file from outside the folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/agent/control/request_gate.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/protocol/control/agent_control_service.h"

namespace morvane::agent {

inline constexpr std::size_t kBlobChunkBytes = 65'536;
inline constexpr std::size_t kFileChunkBytes = 1'048'576;

inline constexpr std::string_view kInvalidBlobKey = "invalid blob key";
inline constexpr std::string_view kBlobNotFound = "blob not found";
inline constexpr std::string_view kBlobOffsetBeyond = "offset is beyond the blob";
inline constexpr std::string_view kNameTheFile = "name the file to download";
inline constexpr std::string_view kLocatorIncomplete = "every file needs a folder id and a file uuid";
inline constexpr std::string_view kFileOffsetBeyond = "offset is beyond the file";

// The path below the `thumbnails` folder that a blob key names, its
// components joined by "/"; none when the key is refused. The key must start
// with "thumb/"; the rest is judged by thumbnail_blob_path, so "\" is an
// ordinary name character and only "/" separates components.
std::optional<std::string> blob_relative_path(std::string_view key);

// A catalogued file opened for PullFile, and its size when it was opened.
struct PullFileSource {
  base::UniqueFd file;
  std::uint64_t size = 0;
};

// Finds the file a locator names through the published folders and the
// catalogue and opens it; the failure's text otherwise. Timed as
// rpc.locate_file.
std::expected<PullFileSource, std::string> locate_pull_file(const AgentStore& store,
                                                            const protocol::pb::FileLocator& locator);

// The chunks of an open file from `offset`: one read of at most
// kFileChunkBytes per chunk, eof on a read of 0 bytes or at `size`; a read
// failure ends the stream with Unavailable and the system's text. Reads
// happen as the chunks are pulled, so a slow caller slows the reading and
// nothing reads on once the source is cancelled or gone.
std::unique_ptr<protocol::BlobChunkSource> file_chunk_source(base::UniqueFd file, std::string key,
                                                             std::uint64_t offset, std::uint64_t size);

protocol::StreamResult pull_blob_body(const ControlService& service, const GateCall& call,
                                      const protocol::pb::BlobRequest& request);

// `after_locate` runs between locating the file and answering the stream
// (tests change the folder there).
protocol::StreamResult pull_file_body(const ControlService& service, const GateCall& call,
                                      const protocol::pb::PullFileRequest& request,
                                      const std::function<void()>& after_locate = {});

}  // namespace morvane::agent
