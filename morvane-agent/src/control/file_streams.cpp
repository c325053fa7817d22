/*
 * Serves thumbnail blobs and catalogued files as checksummed chunk streams. A thumbnail key is
 * checked and normalised by blob_relative_path, read whole from the thumbnails folder and cut into
 * kBlobChunkBytes chunks up front. A file pull checks the locator, and locate_pull_file opens the
 * file through the catalogue. The pull then logs the download and runs the caller's hook, and
 * finally hands the open descriptor to a FileChunkSource that reads kFileChunkBytes per next()
 * call. Every chunk carries its key, offset, an eof flag and a SHA-256 of its data.
 */
#include "morvane/agent/control/file_streams.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <variant>
#include <vector>

#include "morvane/agent/events/event_log.h"
#include "morvane/agent/file_lookup/file_lookup.h"
#include "morvane/catalog/processing/work_guards.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/catalog/verification/file_verification.h"
#include "morvane/protocol/answers/page_checksum.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// Keys must start with this prefix; blob_relative_path strips it before checking the rest.
constexpr std::string_view kBlobKeyPrefix = "thumb/";

// The checksum covers only the chunk's data and is stored as raw digest bytes, not hex.
void set_checksum(pb::BlobChunk& chunk) {
  const auto digest = protocol::sha256_of_slice(std::string_view(chunk.data()));
  chunk.set_checksum(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Reads up to `count` bytes at `position`, retrying interrupted reads; the
// number read or errno.
std::expected<std::size_t, int> read_at(int fd, char* into, std::size_t count, std::uint64_t position) {
  // Only EINTR is retried; any other error returns errno, and a short or zero-length read is
  // returned as it is.
  for (;;) {
    const ssize_t n = ::pread(fd, into, count, static_cast<off_t>(position));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// The whole blob, read through the thumbnails folder's descriptor without
// following links; none for any failure.
std::optional<std::string> read_blob(const std::filesystem::path& thumbnails, const std::string& rel_path) {
  auto resolved = catalog::resolve_file_path(thumbnails, rel_path);
  if (!resolved) return std::nullopt;
  auto fd = resolved->open_for_reading();
  if (!fd) return std::nullopt;
  std::string bytes;
  // Each read starts at bytes.size(), so it continues exactly where the appended data ends; a
  // zero-byte read marks the end of the blob.
  std::vector<char> buffer(kBlobChunkBytes);
  for (;;) {
    auto n = read_at(fd->get(), buffer.data(), buffer.size(), bytes.size());
    if (!n) return std::nullopt;
    if (*n == 0) return bytes;
    bytes.append(buffer.data(), *n);
  }
}

// Lazy stream over one open file: each next() reads one chunk at position_ and advances it, ending
// at the recorded size, at end of file, on a read error or after cancel().
class FileChunkSource final : public protocol::BlobChunkSource {
 public:
  FileChunkSource(base::UniqueFd file, std::string key, std::uint64_t offset, std::uint64_t size)
      : file_(std::move(file)), key_(std::move(key)), position_(offset), size_(size) {}

  std::expected<std::optional<pb::BlobChunk>, grpc::Status> next() override {
    // Cancellation is checked only here, so a cancel during a read ends the stream at the
    // following call; once done, the empty result marks the end of the stream.
    if (done_ || cancelled_.load()) return std::nullopt;
    pb::BlobChunk chunk;
    chunk.set_key(key_);
    chunk.set_offset(position_);
    std::string* data = chunk.mutable_data();
    // The buffer is sized to a full chunk for pread, then shrunk to the bytes actually read;
    // pread's explicit position means no shared file offset is moved.
    data->resize(kFileChunkBytes);
    auto n = read_at(file_.get(), data->data(), data->size(), position_);
    if (!n) {
      done_ = true;
      file_.reset();
      // The descriptor is closed and the source marked done, so any later call ends the stream
      // instead of reading again.
      return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, std::strerror(n.error())));
    }
    data->resize(*n);
    set_checksum(chunk);
    // Example: size 10, offset 8, a chunk larger than 2 bytes: 2 bytes are read and 8 + 2 >= 10,
    // so this chunk is last. With offset equal to size, one empty chunk with eof set is sent.
    const bool eof = *n == 0 || position_ + *n >= size_;
    chunk.set_eof(eof);
    position_ += *n;
    if (eof) {
      done_ = true;
      file_.reset();
    }
    return chunk;
  }

  // The flag is atomic, so cancel() may be called from another thread while next() runs.
  void cancel() override { cancelled_.store(true); }

 private:
  base::UniqueFd file_;
  std::string key_;
  std::uint64_t position_;
  std::uint64_t size_;
  bool done_ = false;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

// Only whether thumbnail_blob_path accepts the rest matters; its result is discarded, and the path
// is rebuilt from the key itself, e.g. "thumb/a//./b.webp" becomes "a/b.webp" once the check
// passes.
std::optional<std::string> blob_relative_path(std::string_view key) {
  if (!key.starts_with(kBlobKeyPrefix)) return std::nullopt;
  const std::string_view rest = key.substr(kBlobKeyPrefix.size());
  if (!catalog::thumbnail_blob_path("thumbnails", rest)) return std::nullopt;
  // The same components without the empty and "." ones it passes over.
  std::string joined;
  std::size_t pos = 0;
  // The <= bound and the min that maps npos to rest.size() make the text after the last slash,
  // even an empty one, count as a component and end the loop.
  while (pos <= rest.size()) {
    const std::size_t slash = std::min(rest.find('/', pos), rest.size());
    const std::string_view part = rest.substr(pos, slash - pos);
    if (!part.empty() && part != ".") {
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    pos = slash + 1;
  }
  return joined;
}

// Finds a catalogued file by locator and opens it for reading; every failure comes back as text,
// and the timing span covers the whole lookup.
std::expected<PullFileSource, std::string> locate_pull_file(const AgentStore& store, const pb::FileLocator& locator) {
  catalog::TimingSpan span = catalog::start_timing_span(catalog::TimingStage::RpcLocateFile);
  auto folders = map_agent_folders(store);
  if (!folders) return std::unexpected(folders.error().full_text());
  auto db = open_catalog_read_only(store.catalog_path);
  if (!db) return std::unexpected(db.error().full_text());
  auto located = resolve_file_locator(*db, *folders, locator);
  // The catalogue is closed as soon as the locator is resolved, so it is not held open while the
  // file is opened.
  db->close();
  if (const auto* refusal = std::get_if<LocatorRefusal>(&located)) return std::unexpected(refusal->reason);
  const LocatedFile& found = std::get<LocatedFile>(located);
  // The stored relative path is resolved under the folder's source path, and the size reported
  // comes from that resolution.
  auto resolved = catalog::resolve_file_path(found.folder.source.path, found.file.rel_path);
  if (!resolved) return std::unexpected(resolved.error().message);
  auto fd = resolved->open_for_reading();
  if (!fd) return std::unexpected(fd.error().to_string());
  return PullFileSource{std::move(*fd), resolved->size()};
}

std::unique_ptr<protocol::BlobChunkSource> file_chunk_source(base::UniqueFd file, std::string key,
                                                             std::uint64_t offset, std::uint64_t size) {
  return std::make_unique<FileChunkSource>(std::move(file), std::move(key), offset, size);
}

// The whole blob is read into memory and split into chunks before the stream starts.
protocol::StreamResult pull_blob_body(const ControlService& service, const GateCall& call,
                                      const pb::BlobRequest& request) {
  return run_gated(service, call, request, [&](const ConsoleTraffic&) -> protocol::StreamResult {
    const auto rel_path = blob_relative_path(request.key());
    if (!rel_path) return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kInvalidBlobKey)));
    const auto bytes = read_blob(service.store.data_dir / "thumbnails", *rel_path);
    if (!bytes) return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, std::string(kBlobNotFound)));
    // An offset equal to the blob size passes and yields a stream with no chunks at all.
    if (request.offset() > bytes->size()) {
      return std::unexpected(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, std::string(kBlobOffsetBeyond)));
    }
    std::vector<pb::BlobChunk> chunks;
    // Example: offset 0 and a blob two and a half chunk lengths long give three chunks, and only
    // the last, whose end reaches the blob size, has eof set.
    for (std::uint64_t at = request.offset(); at < bytes->size(); at += kBlobChunkBytes) {
      pb::BlobChunk chunk;
      chunk.set_key(request.key());
      chunk.set_offset(at);
      chunk.set_data(bytes->substr(at, kBlobChunkBytes));
      set_checksum(chunk);
      chunk.set_eof(at + chunk.data().size() == bytes->size());
      chunks.push_back(std::move(chunk));
    }
    return protocol::ChunkStream(protocol::make_chunk_source(std::move(chunks)));
  });
}

// A pull needs a complete locator and an offset no larger than the file; the logged byte count is
// the size less the offset.
protocol::StreamResult pull_file_body(const ControlService& service, const GateCall& call,
                                      const pb::PullFileRequest& request, const std::function<void()>& after_locate) {
  return run_gated(service, call, request, [&](const ConsoleTraffic&) -> protocol::StreamResult {
    if (!request.has_file()) return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kNameTheFile)));
    const pb::FileLocator& locator = request.file();
    if (locator.folder_id().empty() || locator.file_uuid().empty()) {
      return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kLocatorIncomplete)));
    }
    auto located = locate_pull_file(service.store, locator);
    // Every locate failure, including catalogue open errors, is reported as NOT_FOUND with its
    // text.
    if (!located) return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, located.error()));
    if (request.offset() > located->size) {
      return std::unexpected(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, std::string(kFileOffsetBeyond)));
    }
    log_event(service.store.events(), "info", "file_download",
              {{"console_id", request.console_id()},
               {"file_uuid", locator.file_uuid()},
               {"bytes", located->size - request.offset()}});
    // The hook runs only after the file is found, checked and logged, just before the stream is
    // built.
    if (after_locate) after_locate();
    return protocol::ChunkStream(
        file_chunk_source(std::move(located->file), locator.file_uuid(), request.offset(), located->size));
  });
}

}  // namespace morvane::agent
