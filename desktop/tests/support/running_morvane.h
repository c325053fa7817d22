// The real `morvane` program started by a test, with the address line read
// from its standard output.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "morvane/base/process/process.h"
#include "support/bridge_client.h"

namespace morvane::desktop::testing {

inline constexpr const char* kMorvaneProgram = MORVANE_PROGRAM;

class RunningMorvane {
 public:
  // Starts the program with `arguments`; page() is set once stdout's first
  // line is the address line.
  static std::optional<RunningMorvane> start(const std::vector<std::string>& arguments) {
    auto child = base::ChildProcess::spawn({kMorvaneProgram, arguments}, base::StdinMode::Null);
    if (!child) return std::nullopt;
    RunningMorvane running(std::move(*child));
    const std::string line = running.read_line();
    constexpr std::string_view kPrefix = "address: ";
    if (line.starts_with(kPrefix)) running.page_ = Page::from_address(line.substr(kPrefix.size()));
    running.first_line_ = line;
    return running;
  }

  // A program started by the test itself, whose output is read here.
  static RunningMorvane adopt(base::ChildProcess child) { return RunningMorvane(std::move(child)); }

  base::ChildProcess& child() { return child_; }
  const std::optional<Page>& page() const { return page_; }
  const std::string& first_line() const { return first_line_; }

  // Everything the program wrote on stderr until it closed it (at its end).
  std::string rest_of_stderr(std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    return read_some(child_.stderr_fd(), patience);
  }
  // Reads stderr until `needle` arrived (or the program closed it).
  bool stderr_says(std::string_view needle, std::chrono::milliseconds patience = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    char buf[4096];
    while (err_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{child_.stderr_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::read(child_.stderr_fd(), buf, sizeof buf);
      if (n <= 0) return err_.find(needle) != std::string::npos;
      err_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& stderr_so_far() const { return err_; }
  // The next line on stdout (after the address line: the set-up's lines),
  // without its line break; empty when the program closed stdout.
  std::string next_stdout_line() { return read_line(); }

 private:
  explicit RunningMorvane(base::ChildProcess child) : child_(std::move(child)) {}

  std::string read_line() {
    std::string out;
    char c = 0;
    while (true) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      if (::read(child_.stdout_fd(), &c, 1) != 1 || c == '\n') break;
      out.push_back(c);
    }
    return out;
  }

  base::ChildProcess child_;
  std::optional<Page> page_;
  std::string first_line_;
  std::string err_;
};

}  // namespace morvane::desktop::testing
