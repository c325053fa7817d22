// A desktop without a desktop: an xdg-open on PATH that records each
// argument on a line of its own and answers as told, and a session bus
// address that leads nowhere, so revealing falls back to opening the
// folder. The process environment is restored when the object goes away.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morvane/base/files/file_util.h"

namespace morvane::test_support {

// Sets or unsets variables, and puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class FakeDesktop {
 public:
  explicit FakeDesktop(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "bin");
    const std::string d = dir_.native();
    const std::string script = "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + d + "/opened'; done\n"
                               "if [ -f '" + d + "/stderr' ]; then cat '" + d + "/stderr' >&2; fi\n"
                               "if [ -f '" + d + "/sleep' ]; then sleep \"$(cat '" + d + "/sleep')\"; fi\n"
                               "if [ -f '" + d + "/exit' ]; then exit \"$(cat '" + d + "/exit')\"; fi\n"
                               "exit 0\n";
    (void)base::atomic_write_file(dir_ / "bin" / "xdg-open", script, 0755);
    const char* path = std::getenv("PATH");
    env_.set("PATH", (dir_ / "bin").native() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").native());
    env_.set("XDG_RUNTIME_DIR", std::nullopt);
  }

  // How the next runs answer: exit code, text on stderr, seconds to stay.
  void answer_with(int exit_code, const std::string& stderr_text = "", int stay_seconds = 0) {
    (void)base::atomic_write_file(dir_ / "exit", std::to_string(exit_code));
    (void)base::atomic_write_file(dir_ / "stderr", stderr_text);
    std::filesystem::remove(dir_ / "sleep");
    if (stay_seconds > 0) (void)base::atomic_write_file(dir_ / "sleep", std::to_string(stay_seconds));
  }

  // Every argument xdg-open was given so far, and forgets them.
  std::vector<std::string> take_opened() {
    std::vector<std::string> lines;
    const auto text = base::read_file(dir_ / "opened");
    if (!text) return lines;
    std::size_t start = 0;
    while (start < text->size()) {
      const auto end = text->find('\n', start);
      lines.push_back(text->substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    std::filesystem::remove(dir_ / "opened");
    return lines;
  }

  ScopedEnv& env() { return env_; }

 private:
  std::filesystem::path dir_;
  ScopedEnv env_;
};

}  // namespace morvane::test_support
