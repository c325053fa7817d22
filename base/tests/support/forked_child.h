// Work in a forked child: with a private mount namespace (what it mounts
// there, tmpfs disks or bind mounts, never reaches the test program's own
// view; needs root, as the tests run) or with the privileges of "nobody"
// (tests run as root, and root passes every permission check).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace morvane::testing {

// How the child ended and the lines it said.
struct ChildReport {
  int exit_code = -1;  // -1 when it did not exit on its own
  std::string output;
};

// The child's line to the test program.
class ChildVoice {
 public:
  explicit ChildVoice(int fd) : fd_(fd) {}
  void say(const std::string& line) const {
    const std::string l = line + "\n";
    (void)!::write(fd_, l.data(), l.size());
  }
  // Says what failed, with errno's text, and ends the child with code 1.
  [[noreturn]] void fail(const std::string& what) const {
    say("error " + what + ": " + std::strerror(errno));
    ::_exit(1);
  }

 private:
  int fd_;
};

struct ChildSetup {
  bool private_mounts = false;  // leave the mount namespace, every mount made private
  bool as_nobody = false;       // drop to uid and gid 65534 without supplementary groups
};

// The exit code a child uses when its setup was refused (no root, unshare
// forbidden): tests skip on it rather than fail.
inline constexpr int kChildSetupRefused = 77;

// Forks; the child makes its setup, runs `body` and exits with what it
// returns. The parent collects the lines and waits for the end.
inline ChildReport run_in_child(const ChildSetup& setup, const std::function<int(const ChildVoice&)>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, std::string("pipe: ") + std::strerror(errno)};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {-1, std::string("fork: ") + std::strerror(errno)};
  }
  if (pid == 0) {
    ::close(fds[0]);
    const ChildVoice voice(fds[1]);
    auto refused = [&](const std::string& what) {
      voice.say("setup refused: " + what + ": " + std::strerror(errno));
      ::_exit(kChildSetupRefused);
    };
    if (setup.private_mounts) {
      if (::unshare(CLONE_NEWNS) != 0) refused("unshare(CLONE_NEWNS) needs root");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) voice.fail("making mounts private");
    }
    if (setup.as_nobody) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) refused("dropping to nobody");
    }
    ::_exit(body(voice));
  }
  ::close(fds[1]);
  ChildReport report;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) report.exit_code = WEXITSTATUS(status);
  return report;
}

inline ChildReport run_with_private_mounts(const std::function<int(const ChildVoice&)>& body) {
  return run_in_child({.private_mounts = true}, body);
}

}  // namespace morvane::testing
