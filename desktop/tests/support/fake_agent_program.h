// A stand-in `morvane-agent`: a shell script made by the test that writes
// each argument it was given on a line of its own into `args`, then runs
// the shell text the test chose (print something, fail, kill itself).
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/base/files/file_util.h"

namespace morvane::desktop::testing {

class FakeAgentProgram {
 public:
  explicit FakeAgentProgram(const std::filesystem::path& dir) : dir_(dir) { std::filesystem::create_directories(dir_); }

  // The program's path; its body is `behaviour` after the arguments are kept.
  std::filesystem::path write(const std::string& behaviour) {
    const std::string script = "#!/bin/sh\n"
                               ": > '" + args_file().native() + "'\n"
                               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + args_file().native() + "'; done\n" +
                               behaviour + "\n";
    (void)base::atomic_write_file(program(), script, 0755);
    return program();
  }

  std::filesystem::path program() const { return dir_ / "morvane-agent"; }

  // The arguments of the last run, in order; empty when it never ran.
  std::vector<std::string> arguments() const {
    std::vector<std::string> words;
    std::istringstream text(base::read_file(args_file()).value_or(""));
    for (std::string word; std::getline(text, word);) words.push_back(word);
    return words;
  }

 private:
  std::filesystem::path args_file() const { return dir_ / "args"; }
  std::filesystem::path dir_;
};

}  // namespace morvane::desktop::testing
