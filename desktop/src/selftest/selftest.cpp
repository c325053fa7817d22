/*
 * Self-test mode is switched by the MORVANE_SELFTEST variable. Its presence alone turns the mode
 * on, and its value names the file the report goes to. MORVANE_SELFTEST_LOCAL_AGENT is honoured
 * only while that mode is on.
 */
#include "morvane/desktop/selftest/selftest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/text/utf8.h"

namespace morvane::desktop {

bool selftest_enabled(const base::EnvLookup& env) { return env("MORVANE_SELFTEST").has_value(); }

std::expected<void, std::string> write_selftest_report(const base::EnvLookup& env, std::string_view report) {
  const auto path = env("MORVANE_SELFTEST");
  if (!path) return std::unexpected("self-test not enabled");
  // The report describes the library: readable by its owner only.
  base::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return std::unexpected(base::errno_text(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at the offset reached. A call
  // interrupted by a signal (EINTR) retries the same slice.
  while (done < report.size()) {
    const ssize_t n = ::write(fd.get(), report.data() + done, report.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // The close result is checked as well, since a write error can be reported only when the
  // descriptor is closed.
  if (auto closed = fd.close(); !closed) return std::unexpected(base::errno_text(closed.error()));
  return {};
}

std::optional<std::string> selftest_local_agent_folder(const base::EnvLookup& env) {
  if (!selftest_enabled(env)) return std::nullopt;
  auto folder = env("MORVANE_SELFTEST_LOCAL_AGENT");
  // A value that is not valid UTF-8 counts as no folder at all, the same as an unset variable.
  if (!folder || !base::is_valid_utf8(*folder)) return std::nullopt;
  return folder;
}

}  // namespace morvane::desktop
