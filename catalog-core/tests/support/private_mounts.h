// Work in a child process with a private mount namespace: what it mounts
// there (tmpfs disks, bind mounts that hide or show a file) never reaches
// the test program's own view. Needs root, as the tests run.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace morvane::catalog::testing {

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

// Forks; the child leaves the test program's mount namespace, makes every
// mount in its copy private, runs `body` and exits with what it returns.
// The parent collects the lines and waits for the end.
inline ChildReport run_with_private_mounts(const std::function<int(const ChildVoice&)>& body) {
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
    if (::unshare(CLONE_NEWNS) != 0) voice.fail("unshare(CLONE_NEWNS) needs root");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) voice.fail("making mounts private");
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

}  // namespace morvane::catalog::testing
