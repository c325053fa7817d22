/*
 * Builds the Io errors that the certificate code reports, and reads a whole file into memory once
 * it is confirmed, on the opened descriptor, to be a regular file.
 */
#include "certificates/certificate_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"

namespace morvane::agent::certificate_files {

AgentError io_error(int err, std::string_view action, const std::filesystem::path& path) {
  return AgentError::io(err, fmt::format("Could not {} {}: {}", action, path.string(), base::errno_text(err)));
}

AgentResult<std::string> read_regular_file(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(io_error(errno, "open", path));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(io_error(errno, "read the information of", path));
  // The check is made on the descriptor already opened, so the file that was checked is the one
  // read; a FIFO, directory or device fails here with EINVAL before any read.
  if (!S_ISREG(info.st_mode)) return fail(io_error(EINVAL, "read (not a regular file)", path));
  std::string text;
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      return fail(io_error(errno, "read", path));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace morvane::agent::certificate_files
