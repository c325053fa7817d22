/*
 * Tests check_service_paths for install and uninstall commands, and query_service_state, against
 * ServiceFakes. Each test builds a fake tree, runs one command against fakes.host(), and then
 * compares the fakes' "[arg]" call logs with exact expected sequences. It also checks the files
 * left behind: unit and autostart contents picked out one setting at a time, plus folder modes and
 * owners read with lstat. Refusals are expected to leave no calls and no files behind, and
 * uninstall is expected to keep the agent's data.
 */
#include "morvane/agent/program/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "program/service_fakes.h"

namespace morvane::agent {
namespace {

namespace fs = std::filesystem;
using testing::ServiceFakes;

// The unit name in the log's bracket form, appended to verbs in the expected call lines.
const std::string kUnit = "[morvane-agent.service]";

struct Installed {
  std::string unit;
  std::vector<std::string> systemctl;
  std::string printed;
};

// Keeps only the lines that start with the key, so one unit setting can be checked without
// depending on the order of lines in the file.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : testing::lines_of(text)) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// lstat reports a symlink's own mode and owner rather than its target's.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(ServiceTest, PathsAndNamesThatCannotBeRecordedAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string data_dir;  // relative to nothing: taken as written
    std::optional<std::string> executable;
    std::string service_user = "morvane-agent";
    bool privileged = true;
    std::string message;
  };
  ServiceFakes fakes;
  const std::string good = (fakes.tmp() / "var" / "lib" / "agent").string();
  const std::string pattern =
      "service user must be 1 to 32 lower-case letters, digits, '_' or '-', starting with a letter or '_': ";
  // "//agent/./" reduces to /agent, a top-level folder, so it is refused, and the message quotes
  // the path as written. The empty user name leaves nothing after the pattern's colon; 33 letters
  // is one over the 32 allowed. Only the last case is not privileged, and its paths are otherwise
  // valid.
  const Case cases[] = {
      {"relative/data", {}, "morvane-agent", true, "service data directory must be an absolute path: relative/data"},
      {"/srv/x/../y", {}, "morvane-agent", true, "service data directory must not contain '.' or '..' components"},
      {"/", {}, "morvane-agent", true,
       "service data directory must not be a filesystem root or top-level directory: /"},
      {"//agent/./", {}, "morvane-agent", true,
       "service data directory must not be a filesystem root or top-level directory: //agent/./"},
      {"/srv/agent ", {}, "morvane-agent", true,
       "service data directory must not end with white space or a backslash: /srv/agent "},
      {"/srv/agent\\", {}, "morvane-agent", true,
       "service data directory must not end with white space or a backslash: /srv/agent\\"},
      {"/srv/line\nfeed", {}, "morvane-agent", true, "service data directory contains unsupported control characters"},
      {good, "bin/morvane-agent", "morvane-agent", true, "agent executable must be an absolute path: bin/morvane-agent"},
      {good, "/opt/a/../b", "morvane-agent", true, "agent executable must not contain '.' or '..' components"},
      {good, "/opt/it's/agent", "morvane-agent", true,
       "agent executable must not contain quotes or backslashes, which systemd refuses in a program path: "
       "/opt/it's/agent"},
      {good, "/opt/back\\slash", "morvane-agent", true,
       "agent executable must not contain quotes or backslashes, which systemd refuses in a program path: "
       "/opt/back\\slash"},
      {good, "/opt/tab\there", "morvane-agent", true, "agent executable contains unsupported control characters"},
      {good, {}, "Agent", true, pattern + "Agent"},
      {good, {}, "-agent", true, pattern + "-agent"},
      {good, {}, "svc agent", true, pattern + "svc agent"},
      {good, {}, "agent$", true, pattern + "agent$"},
      {good, {}, "", true, pattern},
      {good, {}, std::string(33, 'a'), true, pattern + std::string(33, 'a')},
      {good, {}, "morvane-agent", false,
       "installing the system-wide service needs root: run the command with sudo, or add --user for your own agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_dir + " " + c.service_user);
    ServiceInstallCommand install;
    install.service_user = c.service_user;
    // Cases without an executable leave it unset, so the host's program_path applies.
    if (c.executable) install.executable = fs::path(*c.executable);
    const auto result = check_service_paths(install, c.data_dir, fakes.host(c.privileged));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), c.message);
  }
  // Across all cases, no tool ran and no folder was created, so every refusal happens before any
  // side effect.
  EXPECT_TRUE(fakes.calls("systemctl").empty());
  EXPECT_TRUE(fakes.calls("useradd").empty());
  EXPECT_FALSE(fs::exists(fakes.system_units()));
  EXPECT_FALSE(fs::exists(good));
}

TEST(ServiceTest, SystemInstallCreatesTheAccountHandsItItsFoldersAndStartsTheUnit) {
  ServiceFakes fakes;
  // The space in the folder name checks the quoting in ExecStart.
  const fs::path data = fakes.tmp() / "var" / "lib" / "morvane agent";
  fs::create_directories(fakes.system_config());
  const fs::path key = fakes.system_config() / "secret.key";
  // The key starts out world-readable and owned by the test; it is expected to end at 0600, owned
  // by the service account.
  ASSERT_TRUE(base::atomic_write_file(key, std::string(32, 'k'), 0644));

  ServiceInstallCommand install;
  // "." components and a trailing separator are dropped from what is recorded.
  const auto result = check_service_paths(install, data.string() + "/./", fakes.host());
  ASSERT_TRUE(result) << result.error().full_text();

  // The data folder becomes the account's home without being created by useradd, with a nologin
  // shell, and "--" placed before the name.
  EXPECT_EQ(fakes.calls("useradd"),
            std::vector<std::string>{"[--system][--user-group][--no-create-home][--home-dir][" + data.string() +
                                     "][--shell][/usr/sbin/nologin][--][morvane-agent]"});
  // Each path must end with its own mode and be owned by the fake account's uid and gid.
  for (const auto& [path, mode] : {std::pair{data, 0750}, std::pair{fakes.system_config(), 0700},
                                   std::pair{key, 0600}}) {
    SCOPED_TRACE(path);
    const struct stat st = stat_of(path);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode));
    EXPECT_EQ(st.st_uid, fakes.account_uid());
    EXPECT_EQ(st.st_gid, fakes.account_gid());
  }
  const std::string unit = testing::read_or_empty(fakes.system_units() / "morvane-agent.service");
  const std::string program = (fakes.tmp() / "opt" / "morvane-agent").string();
  // Every word of ExecStart is quoted, so the path with a space stays one argument.
  EXPECT_EQ(lines_with(unit, "ExecStart="),
            std::vector<std::string>{"ExecStart=\"" + program + "\" \"--data-dir\" \"" + data.string() +
                                     "\" \"__service-run\""});
  EXPECT_EQ(lines_with(unit, "WorkingDirectory="), std::vector<std::string>{"WorkingDirectory=" + data.string()});
  // For the system service, HOME is the data folder itself.
  EXPECT_EQ(lines_with(unit, "Environment="), std::vector<std::string>{"Environment=\"HOME=" + data.string() + "\""});
  EXPECT_EQ(lines_with(unit, "User="), std::vector<std::string>{"User=morvane-agent"});
  EXPECT_EQ(lines_with(unit, "Type="), std::vector<std::string>{"Type=notify"});
  EXPECT_EQ(lines_with(unit, "TimeoutStopSec="), std::vector<std::string>{"TimeoutStopSec=30s"});
  EXPECT_EQ(lines_with(unit, "WantedBy="), std::vector<std::string>{"WantedBy=multi-user.target"});
  EXPECT_EQ(stat_of(fakes.system_units() / "morvane-agent.service").st_mode & 07777, 0644u);
  // No stop appears, because the fake unit starts out inactive.
  EXPECT_EQ(fakes.calls("systemctl"),
            (std::vector<std::string>{"[is-active]" + kUnit, "[daemon-reload]", "[enable]" + kUnit,
                                      "[start]" + kUnit}));
  EXPECT_EQ(fakes.printed(), "installed and started systemd service morvane-agent\n");
}

TEST(ServiceTest, ReinstallingARunningServiceRestartsItOnlyWhenItsUnitChangedOrARestartIsAsked) {
  struct Case {
    std::string name;
    bool restart;
    bool change_executable;
    std::vector<std::string> calls;
  };
  // The stop is followed by a second is-active check, confirming the unit stopped before it is
  // rewritten, reloaded and started again.
  const std::vector<std::string> full{"[is-active]" + kUnit, "[stop]" + kUnit,         "[is-active]" + kUnit,
                                      "[daemon-reload]",     "[enable]" + kUnit,       "[start]" + kUnit};
  const Case cases[] = {
      {"unchanged", false, false, {"[is-active]" + kUnit, "[enable]" + kUnit}},
      {"restart asked", true, false, full},
      {"new executable", false, true, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFakes fakes;
    // The account exists from the start, so the expected empty useradd log shows that neither
    // install runs useradd.
    fakes.account_exists();
    const fs::path data = fakes.tmp() / "srv" / "agent";
    ASSERT_TRUE(check_service_paths(ServiceInstallCommand{}, data, fakes.host()));
    // Emptying the log leaves only the second install's calls to compare.
    ASSERT_TRUE(base::atomic_write_file(fakes.state_dir() / "systemctl.log", ""));
    ServiceInstallCommand again;
    again.restart = c.restart;
    if (c.change_executable) again.executable = fakes.tmp() / "opt" / "new" / "morvane-agent";
    const auto result = check_service_paths(again, data, fakes.host());
    ASSERT_TRUE(result) << result.error().full_text();
    EXPECT_EQ(fakes.calls("systemctl"), c.calls);
    EXPECT_TRUE(fakes.calls("useradd").empty());
  }
}

TEST(ServiceTest, AServiceThatDoesNotStopKeepsItsUnit) {
  ServiceFakes fakes;
  fakes.account_exists();
  const fs::path data = fakes.tmp() / "srv" / "agent";
  ASSERT_TRUE(check_service_paths(ServiceInstallCommand{}, data, fakes.host()));
  const fs::path unit = fakes.system_units() / "morvane-agent.service";
  const std::string before = testing::read_or_empty(unit);
  // With the stuck marker, stop never makes the unit inactive, so the wait that follows ends in
  // the timeout message.
  fakes.mark("stuck");

  ServiceInstallCommand moved;
  moved.executable = fakes.tmp() / "opt" / "new" / "morvane-agent";
  const auto installed = check_service_paths(moved, data, fakes.host());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().full_text(), "the 'morvane-agent' service did not stop within 30 seconds");
  EXPECT_EQ(testing::read_or_empty(unit), before);

  const auto removed = check_service_paths(ServiceUninstallCommand{}, data, fakes.host());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().full_text(), "the 'morvane-agent' service did not stop within 30 seconds");
  EXPECT_EQ(testing::read_or_empty(unit), before);
}

TEST(ServiceTest, ASystemInstallNeverTakesOverAFolderOfAnotherAccountOrFollowsALink) {
  // Needs root, because the folder must belong to root while the fake account is 65534.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own folders as another account";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string message;  // after the folder's path
  };
  const Case cases[] = {
      {"someone's files",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         ASSERT_TRUE(base::atomic_write_file(dir / "notes.txt", "mine"));
       },
       " belongs to another account and is not empty; give it to the service account first (chown -R) or choose "
       "another folder"},
      {"link",
       [](const fs::path& dir) {
         fs::create_directories(dir.parent_path() / "elsewhere");
         fs::create_directory_symlink(dir.parent_path() / "elsewhere", dir);
       },
       " is not a directory (links are not followed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFakes fakes;
    fakes.account_exists();
    const fs::path data = fakes.tmp() / "srv" / "agent";
    c.prepare(data);
    const auto result = check_service_paths(ServiceInstallCommand{}, data, fakes.host());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full_text(), "the service data directory " + data.string() + c.message);
    // The folder stays root-owned; for the link case, lstat reads the link itself.
    EXPECT_EQ(stat_of(data).st_uid, 0u);
    EXPECT_FALSE(fs::exists(fakes.system_units() / "morvane-agent.service"));
  }
}

TEST(ServiceTest, APerUserInstallUsesTheUserManagerOrTheAutostartEntryAndNeverTheAccountTools) {
  for (const bool manager : {true, false}) {
    SCOPED_TRACE(manager ? "user manager" : "no user manager");
    ServiceFakes fakes;
    const fs::path data = fakes.tmp() / "home" / ".local" / "share" / "morvane-agent";
    const fs::path entry = fakes.autostart() / "morvane-agent.desktop";
    if (manager) {
      // A leftover autostart entry from earlier is placed only in the case with a user manager,
      // where it must be removed.
      testing::put(entry, "[Desktop Entry]\n");
    }
    ServiceInstallCommand install;
    install.user = true;
    const auto result = check_service_paths(install, data, fakes.host(false, manager));
    ASSERT_TRUE(result) << result.error().full_text();

    // A per-user data folder is private to the calling user: mode 0700 and owned by the current
    // uid.
    EXPECT_EQ(stat_of(data).st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(data).st_uid, ::geteuid());
    EXPECT_TRUE(fakes.calls("useradd").empty());
    EXPECT_FALSE(fs::exists(fakes.system_units()));
    const std::string unit = testing::read_or_empty(fakes.user_units() / "morvane-agent.service");
    if (manager) {
      EXPECT_EQ(lines_with(unit, "Environment="),
                std::vector<std::string>{"Environment=\"HOME=" + (fakes.tmp() / "home").string() + "\""});
      EXPECT_TRUE(lines_with(unit, "User=").empty());
      EXPECT_EQ(lines_with(unit, "WantedBy="), std::vector<std::string>{"WantedBy=default.target"});
      EXPECT_EQ(fakes.calls("systemctl"),
                (std::vector<std::string>{"[--user][is-active]" + kUnit, "[--user][daemon-reload]",
                                          "[--user][enable]" + kUnit, "[--user][start]" + kUnit}));
      EXPECT_FALSE(fs::exists(entry)) << "a stale autostart entry would start a second agent";
      EXPECT_EQ(fakes.printed(), "installed and started systemd user service morvane-agent\n");
    } else {
      EXPECT_EQ(unit, "");
      EXPECT_TRUE(fakes.calls("systemctl").empty());
      // The autostart Exec line is not quoted, unlike the unit's ExecStart.
      EXPECT_EQ(lines_with(testing::read_or_empty(entry), "Exec="),
                std::vector<std::string>{"Exec=" + (fakes.tmp() / "opt" / "morvane-agent").string() +
                                         " --data-dir " + data.string() + " __service-run"});
      EXPECT_EQ(fakes.printed(),
                "installed XDG autostart entry morvane-agent; the agent starts at your next login (or now with: "
                "morvane-agent run)\n");
    }
  }
}

TEST(ServiceTest, UninstallStopsAndRemovesWhatIsInstalledAndKeepsTheData) {
  struct Case {
    std::string name;
    bool user;
    bool privileged;
    bool manager;
    std::function<void(ServiceFakes&)> prepare;
    std::string error;  // empty: success
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"system unit", false, true, true,
       [](ServiceFakes& f) {
         testing::put(f.system_units() / "morvane-agent.service", "[Unit]\n");
         // Marking the unit active is what brings stop and the second is-active check into the
         // expected calls.
         f.set_unit_state("active");
       },
       "",
       {"[is-active]" + kUnit, "[stop]" + kUnit, "[is-active]" + kUnit, "[disable]" + kUnit, "[daemon-reload]"}},
      {"system unit already stopped", false, true, true,
       [](ServiceFakes& f) {
         testing::put(f.system_units() / "morvane-agent.service", "[Unit]\n");
       },
       "",
       {"[is-active]" + kUnit, "[disable]" + kUnit, "[daemon-reload]"}},
      {"system without root", false, false, true,
       [](ServiceFakes& f) {
         testing::put(f.system_units() / "morvane-agent.service", "[Unit]\n");
       },
       "removing the system-wide service needs root: run the command with sudo, or add --user for your own agent",
       {}},
      {"system not installed", false, true, true, [](ServiceFakes&) {},
       "the systemd service morvane-agent is not installed", {}},
      {"user unit", true, false, true,
       [](ServiceFakes& f) {
         testing::put(f.user_units() / "morvane-agent.service", "[Unit]\n");
         f.set_unit_state("active");
       },
       "",
       {"[--user][is-active]" + kUnit, "[--user][stop]" + kUnit, "[--user][is-active]" + kUnit,
        "[--user][disable]" + kUnit, "[--user][daemon-reload]"}},
      {"autostart entry", true, false, false,
       [](ServiceFakes& f) {
         // With no user manager, only the autostart entry is removed and systemctl is never
         // called.
         testing::put(f.autostart() / "morvane-agent.desktop", "[Desktop Entry]\n");
       },
       "", {}},
      {"user not installed", true, false, true, [](ServiceFakes&) {},
       "the user service morvane-agent is not installed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFakes fakes;
    const fs::path data = fakes.tmp() / "srv" / "agent";
    fs::create_directories(data);
    ASSERT_TRUE(base::atomic_write_file(data / "agent.sqlite", "kept"));
    c.prepare(fakes);
    ServiceUninstallCommand remove;
    remove.user = c.user;
    const auto result = check_service_paths(remove, data, fakes.host(c.privileged, c.manager));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().full_text();
      EXPECT_FALSE(fs::exists(fakes.system_units() / "morvane-agent.service"));
      EXPECT_FALSE(fs::exists(fakes.user_units() / "morvane-agent.service"));
      EXPECT_FALSE(fs::exists(fakes.autostart() / "morvane-agent.desktop"));
      EXPECT_EQ(fakes.printed(), "uninstalled service; retained agent data\n");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full_text(), c.error);
    }
    EXPECT_EQ(fakes.calls("systemctl"), c.calls);
    EXPECT_EQ(testing::read_or_empty(data / "agent.sqlite"), "kept");
  }
}

TEST(ServiceTest, AFailingSystemctlStepIsReportedWithItsOwnMessage) {
  ServiceFakes fakes;
  fakes.account_exists();
  // The marker makes the fake systemctl fail only daemon-reload. The error joins the step name
  // with the tool's stderr, and the empty printed output shows the success line is not printed.
  fakes.mark("fail-daemon-reload");
  const auto result = check_service_paths(ServiceInstallCommand{}, fakes.tmp() / "srv" / "agent", fakes.host());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_text(), "systemctl daemon-reload: Failed to daemon-reload: refused");
  EXPECT_EQ(fakes.printed(), "");
}

TEST(ServiceTest, StateAsksTheUnitOfTheScopeAndReadsAnyFailureAsNotInstalled) {
  struct Case {
    std::string name;
    bool per_user;
    bool manager;
    std::string load;
    std::string active;
    bool autostart_entry;
    bool systemctl_missing;
    ServiceState expected;
    std::vector<std::string> calls;
  };
  // A single show call asks for both properties; the per-user form prefixes it with [--user].
  const std::string show = "[show][--property=LoadState,ActiveState]" + kUnit;
  // A failed unit counts as installed but not running, and a not-found load state as not
  // installed. Without a user manager, the autostart entry alone decides installed, with no
  // systemctl call. A missing systemctl reads as not installed.
  const Case cases[] = {
      {"system running", false, true, "loaded", "active", false, false, {true, true}, {show}},
      {"system stopped", false, true, "loaded", "inactive", false, false, {true, false}, {show}},
      {"system failed", false, true, "loaded", "failed", false, false, {true, false}, {show}},
      {"system absent", false, true, "not-found", "inactive", false, false, {false, false}, {show}},
      {"user running", true, true, "loaded", "active", false, false, {true, true}, {"[--user]" + show}},
      {"autostart entry", true, false, "", "", true, false, {true, false}, {}},
      {"nothing for the user", true, false, "", "", false, false, {false, false}, {}},
      {"no systemctl", false, true, "loaded", "active", false, true, {false, false}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFakes fakes;
    fakes.set_load_state(c.load);
    fakes.set_unit_state(c.active);
    if (c.autostart_entry) {
      testing::put(fakes.autostart() / "morvane-agent.desktop", "[Desktop Entry]\n");
    }
    ServiceHost host = fakes.host(false, c.manager);
    // The search path names a folder that is never created, so systemctl cannot be found.
    if (c.systemctl_missing) host.search_path = (fakes.tmp() / "empty").string();
    const ServiceState state = query_service_state(c.per_user, host);
    EXPECT_EQ(state.installed, c.expected.installed);
    EXPECT_EQ(state.running, c.expected.running);
    EXPECT_EQ(fakes.calls("systemctl"), c.calls);
  }
}

}  // namespace
}  // namespace morvane::agent
