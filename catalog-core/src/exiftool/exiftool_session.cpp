// The persistent ExifTool process of one pool slot.
//
// ExifTool runs with "-stay_open True -@ -": it reads arguments one per line
// from standard input and treats each group ending in "-execute" as one
// command. Every request asks for JSON with numeric values and ends with
// "-echo3 {ready}", so the line "{ready}" on standard output is the one end
// marker of an answer. A reader thread per process splits standard output
// into lines and queues them; it also drains standard error, so ExifTool's
// per-file complaints can never fill that pipe and stall it. The request
// waits on the queue in slices of at most 100 ms so that a scan cancellation
// is noticed promptly.
//
// Invariant: after any failed request the process is gone, so the next
// request starts a fresh ExifTool whose output cannot mix with an
// unfinished answer.
#include "morvane/catalog/exiftool/exiftool_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "exiftool/line_channel.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/process/process.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/scan_control/scan_context.h"

namespace morvane::catalog {

using exiftool_detail::LineChannel;

namespace {

constexpr std::string_view kEndMarker = "{ready}";
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

constexpr std::array<std::string_view, 44> kRequestedTags = {
    "SubSecDateTimeOriginal", "DateTimeOriginal", "OffsetTimeOriginal", "CreationDate", "CreateDate",
    "OffsetTimeDigitized", "MediaCreateDate", "TrackCreateDate", "ImageWidth", "ImageHeight", "ExifImageWidth",
    "ExifImageHeight", "Orientation", "Duration", "Make", "Model", "LensModel", "LensID", "ISO", "FNumber",
    "ExposureTime", "FocalLength", "Flash", "SubjectDistance", "GPSLatitude", "GPSLongitude", "GPSAltitude",
    "GPSImgDirection", "GPSImgDirectionRef", "OriginalFileName", "SequenceNumber", "ImageNumber",
    "CameraSerialNumber", "SerialNumber", "ImageUniqueID", "Software", "ColorSpace", "ContentIdentifier",
    "MIMEType", "FileSize", "Compression", "Quality", "JPEGQualityEstimate", "Error"};

std::mutex g_ids_mutex;
std::vector<pid_t> g_ids;

void remember_pid(pid_t pid) {
  std::lock_guard lock(g_ids_mutex);
  g_ids.push_back(pid);
}

void forget_pid(pid_t pid) {
  std::lock_guard lock(g_ids_mutex);
  std::erase(g_ids, pid);
}

// ExifTool reads a line that begins with "-" as an option and drops lines
// that begin with "#" and leading blanks; a relative path is anchored with
// "./" so it always names the file.
std::string anchored_path(std::string_view path) {
  std::string out;
  if (!path.empty() && path.front() != '/') out = "./";
  out += path;
  return out;
}

CatalogError stopped(std::string_view why) { return CatalogError::exiftool(fmt::format("exiftool session stopped: {}", why)); }

// Reads standard output into lines for the channel and throws standard
// error away, until standard output ends. Owns both descriptors.
void read_output(base::UniqueFd out, base::UniqueFd err, std::shared_ptr<LineChannel> channel) {
  std::array<char, 8192> buf;
  std::string pending;
  bool receiver_here = true;
  for (;;) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    const int n = ::poll(fds, err.valid() ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (err.valid() && fds[1].revents != 0) {
      const ssize_t got = ::read(err.get(), buf.data(), buf.size());
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) err.reset();
    }
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(out.get(), buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    pending.append(buf.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      if (!channel->send(pending.substr(start, nl + 1 - start))) {
        receiver_here = false;
        break;
      }
      start = nl + 1;
    }
    if (!receiver_here) break;
    pending.erase(0, start);
  }
  if (receiver_here && !pending.empty()) channel->send(std::move(pending));
  channel->close_sender();
}

int dup_cloexec(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace

struct ExifToolSession::Process {
  Process(base::ChildProcess c, std::shared_ptr<LineChannel> ch) : child(std::move(c)), channel(std::move(ch)) {}
  base::ChildProcess child;
  std::shared_ptr<LineChannel> channel;
};

ExifToolSession::ExifToolSession(const ExifToolCommand& command, std::chrono::seconds answer_deadline)
    : ExifToolSession(exiftool_process_command(command), answer_deadline) {}

ExifToolSession::ExifToolSession(ToolCommand launch, std::chrono::seconds answer_deadline)
    : launch_(std::move(launch)), answer_deadline_(answer_deadline) {
  launch_.arguments.insert(launch_.arguments.end(), {"-stay_open", "True", "-@", "-"});
}

ExifToolSession::~ExifToolSession() { close_exiftool_session(*this); }

std::optional<pid_t> ExifToolSession::process_id() const {
  if (!process_) return std::nullopt;
  return process_->child.pid();
}

std::string exiftool_request_bytes(std::string_view path) {
  std::string out = "-j\n-n\n-q\n-echo3\n{ready}\n-charset\nfilename=UTF8\n-charset\nexif=UTF8\n";
  for (std::string_view tag : kRequestedTags) {
    out += '-';
    out += tag;
    out += '\n';
  }
  out += anchored_path(path);
  out += "\n-execute\n";
  return out;
}

std::span<const std::string_view> exiftool_metadata_tags() { return kRequestedTags; }

CatalogResult<std::string> exiftool_file_argument(std::string_view path) {
  if (path.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(
        CatalogError::exiftool("cannot pass a path with a line break to exiftool"));
  }
  if (!base::is_valid_utf8(path)) {
    return std::unexpected(CatalogError::exiftool(
        fmt::format("cannot pass a path that is not valid UTF-8 to exiftool: {}", base::utf8_lossy(path))));
  }
  if (path.empty()) return std::unexpected(CatalogError::exiftool("cannot pass an empty path to exiftool"));
  return anchored_path(path);
}

std::vector<pid_t> running_exiftool_process_ids() {
  std::lock_guard lock(g_ids_mutex);
  return g_ids;
}

void stop_exiftool_session(ExifToolSession& session) {
  std::unique_ptr<ExifToolSession::Process> process = std::move(session.process_);
  if (!process) return;
  forget_pid(process->child.pid());
  process->child.kill_group(SIGKILL);
  process->child.wait();
  process->channel->drop_receiver();
  // The child's destructor closes standard input; the reader thread sees
  // the end of the output and ends by itself.
}

void close_exiftool_session(ExifToolSession& session) {
  if (session.process_ && session.process_->child.stdin_fd() >= 0) {
    static constexpr std::string_view kStop = "-stay_open\nFalse\n";
    [[maybe_unused]] const ssize_t n = ::write(session.process_->child.stdin_fd(), kStop.data(), kStop.size());
  }
  stop_exiftool_session(session);
}

namespace {

CatalogResult<std::unique_ptr<ExifToolSession::Process>> start_process(const ToolCommand& launch) {
  base::ProcessSpec spec{launch.program.string(), launch.arguments};
  auto child = base::ChildProcess::spawn(spec, base::StdinMode::Pipe);
  if (!child) return std::unexpected(CatalogError::exiftool(fmt::format("cannot start exiftool: {}", child.error().message)));
  base::UniqueFd out(dup_cloexec(child->stdout_fd()));
  const int dup_error = errno;
  base::UniqueFd err(dup_cloexec(child->stderr_fd()));
  if (!out.valid()) {
    return std::unexpected(CatalogError::exiftool(fmt::format("cannot start exiftool: {}", base::errno_text(dup_error))));
  }
  child->close_stdout();
  child->close_stderr();
  auto channel = std::make_shared<LineChannel>();
  try {
    // A thread that cannot start drops its copies of the descriptors, which
    // closes them.
    std::thread(read_output, std::move(out), std::move(err), channel).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(CatalogError::exiftool(fmt::format("cannot start exiftool: {}", e.what())));
  }
  return std::make_unique<ExifToolSession::Process>(std::move(*child), std::move(channel));
}

// Writes the request; the descriptor is non-blocking, so a full pipe (an
// ExifTool that stopped reading) is waited on in slices like the answer.
CatalogResult<void> write_request(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      return std::unexpected(CatalogError::exiftool(fmt::format("exiftool session closed: {}", base::errno_text(errno))));
    }
    if (auto ok = check_cancelled(); !ok) return ok;
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(CatalogError::exiftool("exiftool session closed: timed out writing the request"));
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kWaitSlice.count())) < 0 && errno != EINTR) {
      // A wait that fails at once would turn this loop into a spin.
      return std::unexpected(CatalogError::exiftool(fmt::format("exiftool session closed: {}", base::errno_text(errno))));
    }
  }
  return {};
}

CatalogResult<std::string> exchange(ExifToolSession::Process& process, std::string_view request,
                                    std::chrono::seconds answer_deadline) {
  const auto write_deadline = std::chrono::steady_clock::now() + answer_deadline;
  if (auto ok = write_request(process.child.stdin_fd(), request, write_deadline); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const auto deadline = std::chrono::steady_clock::now() + answer_deadline;
  std::string answer;
  std::string line;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto remaining = now < deadline ? deadline - now : std::chrono::steady_clock::duration::zero();
    if (auto ok = check_cancelled(); !ok) return std::unexpected(std::move(ok.error()));
    const auto wait = std::min<std::chrono::steady_clock::duration>(remaining, kWaitSlice);
    switch (process.channel->receive(line, wait)) {
      case LineChannel::Status::Line:
        if (base::trim_unicode_whitespace(line) == kEndMarker) return base::utf8_lossy(answer);
        answer += line;
        break;
      case LineChannel::Status::Timeout:
        if (remaining == std::chrono::steady_clock::duration::zero()) {
          return std::unexpected(stopped("timed out waiting on channel"));
        }
        break;
      case LineChannel::Status::Disconnected:
        return std::unexpected(stopped("channel is empty and sending half is closed"));
    }
  }
}

}  // namespace

CatalogResult<std::string> run_exiftool_request(ExifToolSession& session, std::string_view path) {
  if (auto argument = exiftool_file_argument(path); !argument) return std::unexpected(std::move(argument.error()));

  if (auto ok = check_cancelled(); !ok) {
    stop_exiftool_session(session);
    return std::unexpected(std::move(ok.error()));
  }
  if (!session.process_) {
    auto process = start_process(session.launch_);
    if (!process) return std::unexpected(std::move(process.error()));
    remember_pid((*process)->child.pid());
    session.process_ = std::move(*process);
  }

  auto answer = exchange(*session.process_, exiftool_request_bytes(path), session.answer_deadline_);
  if (!answer) stop_exiftool_session(session);
  return answer;
}

}  // namespace morvane::catalog
