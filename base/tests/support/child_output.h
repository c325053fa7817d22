// What a running child has written so far. Each drain takes what its pipes
// hold at that moment and never waits (the pipes are non-blocking), so a
// test can look at a long-running program's output while it runs.
#pragma once

#include <unistd.h>

#include <string>

#include "morvane/base/process/process.h"

namespace morvane::test_support {

class ChildOutput {
 public:
  void drain(const base::ChildProcess& child) {
    read_into(child.stdout_fd(), out_);
    read_into(child.stderr_fd(), err_);
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  static void read_into(int fd, std::string& into) {
    if (fd < 0) return;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return;
      into.append(buffer, static_cast<std::size_t>(got));
    }
  }

  std::string out_, err_;
};

}  // namespace morvane::test_support
