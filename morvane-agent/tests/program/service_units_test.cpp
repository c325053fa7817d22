/*
 * Checks how service files are rendered. Each text is escaped according to where it ends up:
 * ExecStart= words, WorkingDirectory=, Environment= assignments, or a desktop Exec= argument.
 * Paths that no unit can carry are refused. The last test writes the rendered systemd and
 * autostart files to a temporary folder and runs systemd-analyze and desktop-file-validate on
 * them, so those tools must be installed. The table test only compares pure functions.
 */
#include "morvane/agent/program/service_units.h"

#include <gtest/gtest.h>

#include <string>

#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"

namespace morvane::agent {
namespace {

// One input text, with the exact output expected for each place it can be written. Several
// expected values are raw strings, so a `\t` there is a backslash and a letter, not a tab.
struct EscapeCase {
  std::string text;
  std::string exec_argument;  // ExecStart= word for an argument
  std::string exec_program;   // ExecStart= word for the program
  std::string working_dir;    // WorkingDirectory=
  // This is escaped twice: Exec= quoting first, then desktop string escaping. A single backslash
  // in the text therefore ends up as four.
  std::string desktop_exec;   // one argument of Exec=, as written in the file
};

TEST(ServiceUnitsTest, EveryFieldIsEscapedForItsFormat) {
  // Across the rows, ExecStart= words are always quoted and `%` is doubled in every field. `$` is
  // doubled only in an argument word, not in the program word or the working directory. The
  // desktop value is quoted only when the text holds a space, tab, quote, apostrophe, `$`,
  // backtick or backslash. For example, `/srv/100%` stays unquoted there as `/srv/100%%`.
  const EscapeCase cases[] = {
      {"/usr/bin/morvane-agent", R"("/usr/bin/morvane-agent")", R"("/usr/bin/morvane-agent")",
       "/usr/bin/morvane-agent", "/usr/bin/morvane-agent"},
      {"/srv/my data", R"("/srv/my data")", R"("/srv/my data")", "/srv/my data", R"("/srv/my data")"},
      {"/srv/100%", R"("/srv/100%%")", R"("/srv/100%%")", "/srv/100%%", "/srv/100%%"},
      {"/srv/$HOME", R"("/srv/$$HOME")", R"("/srv/$HOME")", "/srv/$HOME", R"("/srv/\\$HOME")"},
      {"/srv/say \"hi\"", R"("/srv/say \"hi\"")", R"("/srv/say \"hi\"")", "/srv/say \"hi\"",
       R"("/srv/say \\"hi\\"")"},
      {"/srv/back\\slash", R"("/srv/back\\slash")", R"("/srv/back\\slash")", "/srv/back\\slash",
       R"("/srv/back\\\\slash")"},
      {"/srv/tab\there", R"("/srv/tab\there")", R"("/srv/tab\there")", "/srv/tab\there", R"("/srv/tab\there")"},
      {"/srv/it's", R"("/srv/it's")", R"("/srv/it's")", "/srv/it's", R"("/srv/it's")"},
      {"/srv/`id`;x", R"("/srv/`id`;x")", R"("/srv/`id`;x")", "/srv/`id`;x", R"("/srv/\\`id\\`;x")"},
  };
  for (const auto& c : cases) {
    // Tags any failure with the input text, because the four checks below share one loop.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(systemd_exec_word(c.text, false), c.exec_argument);
    // `true` selects the program-word rules, which keep `$` as written.
    EXPECT_EQ(systemd_exec_word(c.text, true), c.exec_program);
    EXPECT_EQ(systemd_path_value(c.text), c.working_dir);
    // desktop_exec_argument quotes for Exec=, and desktop_string_value then escapes the result as
    // a desktop string value. The pair must match the file as written.
    EXPECT_EQ(desktop_string_value(desktop_exec_argument(c.text)), c.desktop_exec);
  }
  // The whole `NAME=value` pair becomes one quoted word. `%` is doubled, `$` is kept, quote and
  // backslash gain a backslash, and the tab becomes `\t`.
  EXPECT_EQ(systemd_environment_value("HOME", "/srv/a b$%\"\\\t"), R"("HOME=/srv/a b$%%\"\\\t")");
}

// An empty message means the text must be accepted. A refusal's full text starts with the label
// passed to check_unit_path.
TEST(ServiceUnitsTest, TextThatNoUnitCanCarryIsRefused) {
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
    bool tab_allowed = true;
  };
  // Non-ASCII UTF-8 such as é is accepted, and so is a tab unless tab_allowed is false. Other C0
  // controls and DEL are refused as control characters. Bytes that are not valid UTF-8 get a
  // separate message.
  const Case cases[] = {
      {"/srv/fine\tname é", ""},
      {"/srv/tab\tin a program", "agent executable contains unsupported control characters", false},
      {std::string("/srv/line\nfeed"), "agent executable contains unsupported control characters"},
      {std::string("/srv/cr\r"), "agent executable contains unsupported control characters"},
      {std::string("/srv/bell\a"), "agent executable contains unsupported control characters"},
      {std::string("/srv/del\x7f"), "agent executable contains unsupported control characters"},
      {std::string("/srv/\xff\xfe"), "agent executable must be valid UTF-8 text to be recorded in a unit"},
  };
  for (const auto& [text, message, tab_allowed] : cases) {
    SCOPED_TRACE(text);
    const auto checked = check_unit_path(text, "agent executable", tab_allowed);
    if (message.empty()) {
      EXPECT_TRUE(checked);
    } else {
      // ASSERT stops the case here, so error() is only read from a failed result.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().full_text(), message);
    }
  }
}

// The real validators of both formats accept what is written, with paths
// that hold every character the escaping deals with. systemd-analyze also
// reads ExecStart back: it refuses a program path that does not name the
// executable file, so a wrong unescaping of the program fails here.
TEST(ServiceUnitsTest, SystemdAndDesktopValidatorsAcceptTheWrittenFiles) {
  auto tmp = base::TempDir::create("morvane-units-test");
  ASSERT_TRUE(tmp) << tmp.error();
  // systemd refuses control characters, quotes and backslashes in the
  // program's name, so those go into the data folder only.
  const std::filesystem::path odd = tmp->path() / "100% $HOME `x`";
  // The data folder nests inside the odd folder, so its path holds every character the escaping
  // handles: `%`, `$`, backticks, apostrophe, quotes, backslash and a tab.
  const std::filesystem::path data = odd / "it's \"q\" back\\slash\ttab";
  std::filesystem::create_directories(data);
  const std::filesystem::path program = odd / "morvane-agent";
  ASSERT_TRUE(base::atomic_write_file(program, "#!/bin/sh\nexit 0\n", 0755));
  const std::filesystem::path runtime = tmp->path() / "runtime";
  std::filesystem::create_directories(runtime);
  // The folder is made owner-only (mode 0700) before it is handed to systemd-analyze --user as
  // XDG_RUNTIME_DIR.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);

  struct Written {
    std::string name;
    std::string text;
    std::vector<std::string> validator;
  };
  // An empty account gives the user unit. The system copy differs only by naming an account. Data
  // and home both point at the odd folder.
  const UnitInputs user{.executable = program, .data_dir = data, .home = data, .account = {}};
  UnitInputs system = user;
  system.account = "morvane-agent";
  const std::string folder = (tmp->path() / "out").string();
  const Written files[] = {
      {"system/morvane-agent.service", render_service_unit(system),
       {"systemd-analyze", "verify", folder + "/system/morvane-agent.service"}},
      {"user/morvane-agent.service", render_service_unit(user),
       {"env", "XDG_RUNTIME_DIR=" + runtime.string(), "systemd-analyze", "--user", "verify",
        folder + "/user/morvane-agent.service"}},
      {"autostart/morvane-agent.desktop", render_autostart_entry(user),
       {"desktop-file-validate", folder + "/autostart/morvane-agent.desktop"}},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.text);
    const std::filesystem::path path = std::filesystem::path(folder) / file.name;
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(base::atomic_write_file(path, file.text, 0644));
    // The first word of validator is the program and the rest are its arguments.
    base::ProcessSpec spec{file.validator.front(), {file.validator.begin() + 1, file.validator.end()}};
    auto run = base::run_process(spec, std::nullopt, {});
    ASSERT_TRUE(run) << run.error().message;
    // Exit code 0 is not enough: any output on either stream also fails the test, so validator
    // warnings count as failures.
    EXPECT_EQ(run->exit_code, 0u) << run->out << run->err;
    EXPECT_EQ(run->err, "");
    EXPECT_EQ(run->out, "");
  }
}

}  // namespace
}  // namespace morvane::agent
