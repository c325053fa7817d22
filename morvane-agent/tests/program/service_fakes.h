// Stand-ins for the outside programs behind the service operations: shell
// scripts in a private bin folder that record their arguments (one "[arg]"
// per argument, one line per call) and keep the unit's state in files, plus
// a ServiceHost that points every folder into the test's own temporary tree.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/agent/program/service.h"
#include "morvane/base/files/file_util.h"

namespace morvane::agent::testing {

// Prepends the shell line and uses mode 0755 so the script can be executed. A failing ASSERT here
// only returns from this helper, not from the calling test.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  ASSERT_TRUE(base::atomic_write_file(path, "#!/bin/sh\n" + body, 0755));
}

// Writes a file, making its folders first.
inline void put(const std::filesystem::path& path, const std::string& text) {
  // Creates missing parent folders first, since atomic_write_file is only given the file path.
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(base::atomic_write_file(path, text));
}

// A missing or unreadable file reads as empty, so calls() for a program that never ran is an empty
// vector.
inline std::string read_or_empty(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  return text ? *text : std::string();
}

// getline drops each newline, so a trailing newline adds no empty last element, and empty text
// gives an empty vector.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Records every call as one line of "[arg]" items into <name>.log.
inline std::string record_call(const std::filesystem::path& dir, const std::string& name) {
  // Each argument is printed inside brackets with no separator, in one appended redirection, and a
  // newline then closes the call; `x a "b c"` logs "[a][b c]". The log path is single-quoted.
  return "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + (dir / (name + ".log")).string() +
         "'\nprintf '\\n' >> '" + (dir / (name + ".log")).string() + "'\n";
}

// Owns one temporary tree per test. The constructor creates the bin and state folders, sets the
// unit to not installed and writes the systemctl and useradd scripts; host() then builds a
// ServiceHost whose folders and tools all point into that tree.
class ServiceFakes {
 public:
  ServiceFakes() {
    auto made = base::TempDir::create("morvane-service-test");
    EXPECT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(state_dir());
    // A fresh fake reports an inactive unit that does not load, so nothing looks installed until a
    // test changes it.
    set_unit_state("inactive");
    set_load_state("not-found");
    // Beyond the states described below, a leading --user is dropped, so both scopes share one
    // state. Any other verb, such as enable or daemon-reload, succeeds unless a "fail-<verb>"
    // marker exists; then it prints "Failed to <verb>: refused" and exits 1. The final exit 0 also
    // makes a stuck stop report success.
    const std::string d = state_dir().string();
    // is-active prints the state; stop and start move it, unless the unit is
    // marked stuck (a stop that never completes); show answers both states.
    write_script(bin() / "systemctl", record_call(state_dir(), "systemctl") +
                                          "d='" + d + "'\n"
                                          "[ \"$1\" = --user ] && shift\n"
                                          "case \"$1\" in\n"
                                          "  is-active) cat \"$d/state\"; [ \"$(cat \"$d/state\")\" = active ];;\n"
                                          "  stop) [ -f \"$d/stuck\" ] || echo inactive > \"$d/state\";;\n"
                                          "  start) echo active > \"$d/state\";;\n"
                                          "  show) printf 'LoadState=%s\\nActiveState=%s\\n' \"$(cat \"$d/load\")\" "
                                          "\"$(cat \"$d/state\")\";;\n"
                                          "  *) [ -f \"$d/fail-$1\" ] && { echo \"Failed to $1: refused\" >&2; exit 1; };;\n"
                                          "esac\n"
                                          "exit 0\n");
    // useradd creates the account marker that lookup_account checks, so the account exists only
    // after useradd ran or account_exists was called.
    write_script(bin() / "useradd", record_call(state_dir(), "useradd") + "touch '" + d + "/account'\n");
    // As root the account gets id 65534, so any ownership change the code makes is visible.
    // Otherwise the current ids are used, which lets such changes succeed without root.
    uid_ = ::geteuid() == 0 ? 65534 : ::geteuid();
    gid_ = ::geteuid() == 0 ? 65534 : ::getegid();
  }

  const std::filesystem::path& tmp() const { return tmp_->path(); }
  std::filesystem::path bin() const { return tmp() / "bin"; }
  // Holds the call logs, the state, load and mode files, and marker files such as "stuck".
  std::filesystem::path state_dir() const { return tmp() / "calls"; }
  std::filesystem::path config() const { return tmp() / "home" / ".config"; }
  std::filesystem::path system_units() const { return tmp() / "etc" / "systemd" / "system"; }
  std::filesystem::path user_units() const { return config() / "systemd" / "user"; }
  std::filesystem::path autostart() const { return config() / "autostart"; }
  std::filesystem::path system_config() const { return tmp() / "etc" / "morvane-agent"; }

  // The newline matters because is-active prints the file with cat.
  void set_unit_state(const std::string& state) {
    ASSERT_TRUE(base::atomic_write_file(state_dir() / "state", state + "\n"));
  }
  void set_load_state(const std::string& state) {
    ASSERT_TRUE(base::atomic_write_file(state_dir() / "load", state + "\n"));
  }
  // An empty file whose presence is the flag, for example "stuck" or "fail-daemon-reload".
  void mark(const std::string& name) { ASSERT_TRUE(base::atomic_write_file(state_dir() / name, "")); }
  // The account exists from the start instead of after useradd.
  void account_exists() { mark("account"); }

  std::vector<std::string> calls(const std::string& program) const {
    return lines_of(read_or_empty(state_dir() / (program + ".log")));
  }

  uid_t account_uid() const { return uid_; }
  gid_t account_gid() const { return gid_; }

  // privileged and user_manager decide which scope behaviours the code under test may use.
  // search_path holds only the fake bin folder, so only the fake tools are found.
  ServiceHost host(bool privileged = true, bool user_manager = true) {
    ServiceHost h;
    h.user_unit_dir = user_units();
    h.autostart_dir = autostart();
    h.system_unit_dir = system_units();
    h.system_config_dir = system_config();
    h.home = tmp() / "home";
    h.search_path = bin().string();
    h.privileged = privileged;
    const std::filesystem::path marker = state_dir() / "account";
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    // The lambda captures copies of the values, so it does not depend on this object, but it still
    // reads the marker file each time: it answers only for "morvane-agent", and only once the
    // marker exists.
    h.lookup_account = [marker, uid, gid](const std::string& name) -> std::optional<ServiceAccount> {
      if (name != "morvane-agent" || !std::filesystem::exists(marker)) return std::nullopt;
      return ServiceAccount{uid, gid};
    };
    h.user_manager_available = [user_manager] { return user_manager; };
    const std::filesystem::path program = tmp() / "opt" / "morvane-agent";
    // Always succeeds with tmp/opt/morvane-agent; only the elevation tests actually put a script
    // there.
    h.program_path = [program]() -> std::expected<std::filesystem::path, int> { return program; };
    // The host writes into this object's stream, so it must not outlive the fakes; printed()
    // returns what it wrote.
    h.out = &out_;
    return h;
  }

  std::string printed() const { return out_.str(); }

 private:
  std::optional<base::TempDir> tmp_;
  std::ostringstream out_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace morvane::agent::testing
