#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "morvane/agent/program/service.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/text/utf8.h"
#include "program/service_commands.h"

namespace morvane::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kErrorFileLimit = 64 * 1024;
// pkexec's answers of its own; any other status is the elevated program's.
constexpr std::uint32_t kPkexecDismissed = 126;

// Made here and owned by the caller, so whatever the elevated copy writes
// into it stays readable by the caller; the elevated side opens it without
// following links.
AgentResult<fs::path> create_error_file(const fs::path& folder) {
  const fs::path file = folder / "error";
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(AgentError::io(errno).wrap("create the error file " + file.native()));
  return file;
}

// The file's text; empty when it is missing, not a regular file or unreadable.
std::string read_error_file(const fs::path& file) {
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text;
  char buffer[4096];
  while (text.size() < kErrorFileLimit) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return base::utf8_lossy(text);
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

AgentResult<void> run_elevated(std::span<const std::string> arguments, bool system_scope, const ServiceHost& host) {
  auto program = host.program_path();
  if (!program) return fail(AgentError::io(program.error()).wrap("find the path of the running program"));
  auto folder = base::TempDir::create("morvane-agent-elevated");
  if (!folder) return fail(AgentError::other(folder.error()));
  auto error_file = create_error_file(folder->path());
  if (!error_file) return fail(error_file.error());

  // Per-user changes never elevate, and root needs no prompt.
  const bool through_pkexec = system_scope && !host.privileged;
  std::vector<std::string> words;
  if (through_pkexec) {
    // Its text agent would read the terminal from our child's own process
    // group and be stopped there; without a graphical agent pkexec fails
    // at once instead, and the message says so.
    words.push_back("--disable-internal-agent");
    words.push_back(program->native());
  }
  words.insert(words.end(), arguments.begin(), arguments.end());
  words.push_back("--error-file");
  words.push_back(error_file->native());
  auto run = run_tool(host, through_pkexec ? host.pkexec : program->native(), std::move(words), std::nullopt);
  if (!run) return fail(run.error());
  const std::string written = trimmed(read_error_file(*error_file));
  if (run->exit_code == 0) return {};
  if (through_pkexec && run->exit_code == kPkexecDismissed) {
    return fail(AgentError::other("the system did not get administrator approval, so nothing was changed"));
  }
  if (!written.empty()) return fail(AgentError::other(written));
  const std::string line = first_line(base::utf8_lossy(run->err));
  return fail(AgentError::other(fmt::format("the elevated command failed: {}", line.empty() ? "unknown error" : line)));
}

AgentResult<void> run_elevated(std::span<const std::string> arguments, bool system_scope) {
  return run_elevated(arguments, system_scope, default_service_host());
}

AgentResult<void> run_service_command(bool install, bool user, const fs::path& data_dir, const ServiceHost& host) {
  std::vector<std::string> arguments{"--data-dir", data_dir.native(), "service", install ? "install" : "uninstall"};
  if (user) arguments.push_back("--user");
  if (install) arguments.push_back("--restart");
  return run_elevated(arguments, !user, host);
}

void write_error_file(const fs::path& path, std::string_view message) noexcept {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd.get(), 0) != 0) return;
  std::size_t done = 0;
  while (done < message.size()) {
    const ssize_t n = ::write(fd.get(), message.data() + done, message.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace morvane::agent
