/*
 * Downloads one file from a paired agent to a local path, resuming across attempts.
 * download_agent_file opens the destination, then transfer repeats run_attempt up to
 * kDownloadAttempts times. Each attempt reconnects, asks PullFile to start at the bytes already
 * written, checks every chunk's offset and SHA-256 before appending it, and stops at the eof
 * chunk. Copy carries the open file, a running BLAKE3 digest and the length from one attempt to
 * the next, so the final digest covers the whole file. Traffic and one event are recorded whether
 * the download succeeds or fails.
 */
#include "morvane/desktop/agents/agent_download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include <blake3.h>

#include "morvane/base/crypto/sha256.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/desktop/agents/agent_call_outcome.h"
#include "morvane/desktop/agents/agent_control_client.h"
#include "morvane/desktop/agents/agent_events.h"
#include "morvane/protocol/messages/conventions.h"

namespace morvane::desktop {
namespace {

// Builds a non-retryable error from an errno value, with its strerror text after
// kCouldNotWriteCopy.
AgentCallError write_failure(int error) {
  return AgentCallError{false, std::string(kCouldNotWriteCopy) + std::strerror(error)};
}

// Opens the destination for writing without following a final link and
// without waiting on a FIFO, then insists on a regular file, so the copy
// can never land in a device, a pipe or somewhere a link points to.
std::expected<base::UniqueFd, AgentCallError> open_destination(const std::filesystem::path& destination) {
  // O_TRUNC empties an existing file. The 0666 mode is further reduced by the process umask.
  base::UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           0666));
  if (!fd.valid()) return std::unexpected(write_failure(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(write_failure(errno));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(AgentCallError{false, std::string(kCouldNotWriteCopy) + "not a regular file"});
  }
  return fd;
}

// The copy being written: the file, the digest of what it holds and its
// length, carried across attempts.
class Copy {
 public:
  // The hasher is initialised once, here. It is then updated only in append, together with
  // bytes_written_, so the digest always describes exactly the bytes counted.
  explicit Copy(base::UniqueFd fd) : fd_(std::move(fd)) { blake3_hasher_init(&hasher_); }

  std::uint64_t bytes_written() const { return bytes_written_; }

  std::expected<void, AgentCallError> append(const std::string& data) {
    // The hasher and the count change only after the whole chunk has been written.
    if (auto written = base::write_all(fd_.get(), std::string_view(data)); !written) {
      return std::unexpected(write_failure(written.error()));
    }
    blake3_hasher_update(&hasher_, data.data(), data.size());
    bytes_written_ += data.size();
    return {};
  }

  // Closing reports a write the kernel could not complete after all.
  std::expected<void, AgentCallError> finish() {
    if (auto closed = fd_.close(); !closed) return std::unexpected(write_failure(closed.error()));
    return {};
  }

  catalog::ContentDigest digest() const {
    catalog::ContentDigest out{};
    // blake3_hasher_finalize takes the hasher as const, so digest can be called more than once.
    blake3_hasher_finalize(&hasher_, out.data(), out.size());
    return out;
  }

 private:
  base::UniqueFd fd_;
  blake3_hasher hasher_{};
  std::uint64_t bytes_written_ = 0;
};

// Keeps a chunk only if it starts exactly where the copy ends and its data matches the 32-byte
// SHA-256 checksum it carries. For example, after 65536 bytes have been written, a chunk at offset
// 0 is rejected.
bool chunk_is_sound(const pb::BlobChunk& chunk, std::uint64_t expected_offset) {
  if (chunk.offset() != expected_offset) return false;
  if (chunk.checksum().size() != 32) return false;
  const base::Sha256Digest sum = base::sha256(std::string_view(chunk.data()));
  return std::memcmp(sum.data(), chunk.checksum().data(), sum.size()) == 0;
}

// How one attempt ended.
struct AttemptEnd {
  enum class Kind { Complete, Failed, EndedEarly } kind = Kind::Failed;
  AgentCallError error;  // for Failed
};

// Every attempt opens a new connection and stream. The request offset is the copy's current
// length, so an attempt after 1048576 bytes resumes at 1048576.
AttemptEnd run_attempt(const std::filesystem::path& data_folder, std::string_view agent_id,
                       const pb::FileLocator& locator, Copy& copy, const DownloadProgress& progress) {
  auto agent = connect_paired_agent(data_folder, agent_id);
  if (!agent) return {AttemptEnd::Kind::Failed, std::move(agent.error())};

  pb::PullFileRequest request;
  request.set_console_id(agent->facts.console_id);
  request.set_protocol(protocol::kProtocolVersion);
  *request.mutable_file() = locator;
  request.set_offset(copy.bytes_written());

  BlobChunkStream stream = agent->client->pull_file(request);
  for (;;) {
    auto next = stream.next();
    if (!next) return {AttemptEnd::Kind::Failed, describe_pull_file_status(next.error())};
    // An empty optional means the agent closed the stream without an eof chunk. This counts as
    // ending early, not as failing.
    if (!*next) return {AttemptEnd::Kind::EndedEarly, {}};
    const pb::BlobChunk& chunk = **next;
    // Reported as retryable; nothing was appended, so the next attempt asks for the same offset
    // again.
    if (!chunk_is_sound(chunk, copy.bytes_written())) {
      stream.cancel();
      return {AttemptEnd::Kind::Failed, AgentCallError{true, std::string(kDamagedChunk)}};
    }
    if (auto appended = copy.append(chunk.data()); !appended) {
      stream.cancel();
      return {AttemptEnd::Kind::Failed, std::move(appended.error())};
    }
    if (progress) progress(copy.bytes_written());
    if (chunk.eof()) {
      // Whatever the agent might still send is not wanted.
      stream.cancel();
      return {AttemptEnd::Kind::Complete, {}};
    }
  }
}

// A Failed attempt is retried only when its error has retry_later set and attempts remain.
// EndedEarly is always retried until the last attempt, which then reports kAgentStoppedSending.
std::expected<void, AgentCallError> transfer(const std::filesystem::path& data_folder, std::string_view agent_id,
                                             const pb::FileLocator& locator, Copy& copy,
                                             const DownloadProgress& progress) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    AttemptEnd end = run_attempt(data_folder, agent_id, locator, copy, progress);
    switch (end.kind) {
      case AttemptEnd::Kind::Complete:
        // Even a complete transfer fails if closing the file reports a write error.
        return copy.finish();
      case AttemptEnd::Kind::Failed:
        if (!end.error.retry_later || attempt >= kDownloadAttempts) return std::unexpected(std::move(end.error));
        break;
      case AttemptEnd::Kind::EndedEarly:
        if (attempt >= kDownloadAttempts) {
          return std::unexpected(AgentCallError{true, std::string(kAgentStoppedSending)});
        }
        break;
    }
  }
}

}  // namespace

// UNIMPLEMENTED means the agent has no PullFile method, which is reported without retry_later.
// Every other status goes to describe_agent_status.
AgentCallError describe_pull_file_status(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    return AgentCallError{false, std::string(kAgentTooOldToSendFiles)};
  }
  return describe_agent_status(status);
}

std::expected<DownloadedFile, AgentCallError> download_agent_file(const std::filesystem::path& data_folder,
                                                                 std::string_view agent_id,
                                                                 const pb::FileLocator& locator,
                                                                 const std::filesystem::path& destination,
                                                                 const DownloadProgress& progress) {
  // Taken before the destination is opened, so the event's duration includes connecting, retries
  // and closing the file.
  const auto started = std::chrono::steady_clock::now();
  auto fd = open_destination(destination);
  if (!fd) return std::unexpected(std::move(fd.error()));

  Copy copy(std::move(*fd));
  auto outcome = transfer(data_folder, agent_id, locator, copy, progress);

  // Partial bytes from a failed download are counted too.
  const auto received = static_cast<std::int64_t>(copy.bytes_written());
  add_agent_traffic(data_folder, agent_id, 0, received);
  record_agent_event(data_folder, agent_id, kEventFileDownload, started, received,
                     outcome ? AgentEventOutcome::success(locator.rel_path())
                             : AgentEventOutcome::failure(locator.rel_path() + ": " + outcome.error().message));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return DownloadedFile{copy.bytes_written(), copy.digest()};
}

}  // namespace morvane::desktop
