/*
 * Opens files and links with xdg-open and shows items in the desktop's file manager.
 * open_with_default_handler finds xdg-open on PATH and starts it with stdin set to null. It then
 * waits at most five seconds: an exit within that time is judged by its code, and a later one is
 * left to a detached thread that reaps it. reveal_in_file_manager first asks the FileManager1
 * service on the user's D-Bus to show the item, and falls back to opening its parent folder.
 * reveal_path makes a path absolute and checks that it exists before revealing it.
 */
#include "morvane/desktop/opener/opener.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"

namespace morvane::desktop {

namespace {

constexpr auto kOpenerWait = std::chrono::seconds(5);

// Reads until end of file or an error, stopping once at least 64 KiB are held. It may overshoot by
// up to one 4 KiB buffer. Trailing newlines, carriage returns and spaces are then cut off. A
// negative descriptor yields an empty string.
std::string drain(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < 64 * 1024) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

// Waits until the child ends or the time is up; true when it ended.
bool wait_for_end(base::ChildProcess& child, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto ended = child.has_exited();
    // has_exited() gives an empty optional when the check itself fails; that case counts as ended,
    // so the caller's wait() decides.
    if (!ended || *ended) return true;  // a failing check: let wait() settle it
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // Each pause is at most 100 ms and at most one millisecond past the time left. For example,
    // 250 ms left gives 100 ms, and 40 ms left gives 41 ms.
    const int ms = static_cast<int>(std::min<long long>(
        100, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
    // poll returns early when the exit descriptor signals. Its result is ignored because the loop
    // checks has_exited() again.
    if (child.exit_fd() >= 0) {
      pollfd p{child.exit_fd(), POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
}

bool reveal_over_bus(const std::filesystem::path& item) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  // A file manager that does not answer soon is as good as none.
  sd_bus_set_method_call_timeout(bus, 5'000'000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const std::string uri = file_uri(item);
  // The "ass" signature sends an array of one string, the file URI, followed by an empty
  // startup-id string.
  const int r = sd_bus_call_method(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                   "org.freedesktop.FileManager1", "ShowItems", &error, &reply, "ass", 1,
                                   uri.c_str(), "");
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  // The reply and the error are freed either way; only whether the call succeeded is used.
  return r >= 0;
}

}  // namespace

std::string file_uri(const std::filesystem::path& absolute) {
  std::string out = "file://";
  for (unsigned char c : absolute.native()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::expected<void, std::string> open_with_default_handler(std::string_view target) {
  // xdg-open would read a leading dash as one of its options.
  if (target.empty() || target.front() == '-') {
    return std::unexpected(fmt::format("cannot open \"{}\": not a path or an address", target));
  }
  const char* path_env = std::getenv("PATH");
  auto program = base::find_program("xdg-open", path_env ? path_env : "");
  if (!program) return std::unexpected("xdg-open was not found; install xdg-utils to open files and links");
  // The target goes to xdg-open as a single argument, with no shell involved.
  auto child = base::ChildProcess::spawn({*program, {std::string(target)}}, base::StdinMode::Null);
  if (!child) return std::unexpected(fmt::format("could not start xdg-open: {}", child.error().message));
  if (!wait_for_end(*child, kOpenerWait)) {
    // Still running: it has handed the target over (some handlers stay in
    // the foreground). It must not be killed, only reaped when it ends.
    child->close_stdout();
    child->close_stderr();
    // The child is moved into the detached thread, so the thread alone reaps it; the pipe ends
    // were closed first because nothing reads them after this.
    std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
    return {};
  }
  const std::uint32_t code = child->wait();
  if (code == 0) return {};
  // Standard error is read only after wait(), so it holds what the child wrote before it ended.
  const std::string said = drain(child->stderr_fd());
  return std::unexpected(said.empty() ? fmt::format("xdg-open could not open {} (exit code {})", target, code)
                                      : fmt::format("xdg-open could not open {} (exit code {}): {}", target, code,
                                                    said));
}

std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& item) {
  if (reveal_over_bus(item)) return {};
  // The fallback opens the parent folder, so the item itself is not selected.
  return open_with_default_handler(item.parent_path().native());
}

std::expected<void, std::string> reveal_path(std::string_view path) {
  if (path.empty()) return std::unexpected("cannot make an empty path absolute");
  std::filesystem::path item(path);
  if (item.is_relative()) {
    std::error_code ec;
    auto here = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ec.message());
    item = here / item;
  }
  // "folder/" names the folder itself, not something inside it.
  while (!item.has_filename() && item.has_relative_path()) item = item.parent_path();
  struct stat st {};
  if (::stat(item.c_str(), &st) != 0) {
    const int err = errno;
    // ENOTDIR means a middle part of the path is a file; both cases are reported as missing.
    if (err == ENOENT || err == ENOTDIR) return std::unexpected("path doesn't exist");
    return std::unexpected(base::errno_text(err));
  }
  return reveal_in_file_manager(item);
}

}  // namespace morvane::desktop
