/*
 * Tests how the desktop finds, runs and reads the separate agent program. The path comes from an
 * environment variable or from folders near the desktop program. The agent is run with a data
 * folder, and its output or error becomes a result. The tests also cover parsing the JSON setup
 * answer and checking the argument lists of the folder and service commands. Most tests write a
 * shell script through FakeAgentProgram, whose arguments() gives the arguments of the script's
 * last run, so the exact command line can be compared.
 */
#include "morvane/desktop/local_agent/agent_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/base/process/env.h"
#include "support/fake_agent_program.h"
#include "support/fake_desktop.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeAgentProgram;

class LocalAgentProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = base::TempDir::create("local-agent-program");
    ASSERT_TRUE(made) << made.error();
    dir_.emplace(std::move(*made));
    // The data folder's name contains a space, so each comparison of arguments also shows the
    // folder is passed as a single argument.
    data_dir_ = dir_->path() / "agent data";
  }
  fs::path root() const { return dir_->path(); }

  std::optional<base::TempDir> dir_;
  fs::path data_dir_;
};

// Creates the parent folders, then writes a one-line shell script with the given mode, executable
// by default, and returns its path.
fs::path touch(const fs::path& file, mode_t mode = 0755) {
  fs::create_directories(file.parent_path());
  EXPECT_TRUE(base::atomic_write_file(file, "#!/bin/sh\n", mode));
  return file;
}

// agent_program_path tries the environment variable, then morvane-agent beside the given program,
// then ../libexec/morvane/morvane-agent from that folder. It takes the first candidate that
// resolves to a regular file. A link is followed for this check, but the link's own path is
// returned.
TEST_F(LocalAgentProgramTest, LookupTakesTheFirstRegularFileAmongItsCandidates) {
  const fs::path chosen = touch(root() / "chosen" / "agent");
  // own is never created; only its parent folder decides where the two fallback candidates lie.
  const fs::path own = root() / "install" / "bin" / "morvane";
  const fs::path beside = own.parent_path() / "morvane-agent";
  const fs::path libexec = own.parent_path() / ".." / "libexec" / "morvane" / "morvane-agent";
  fs::create_directories(root() / "a folder");
  fs::create_symlink(chosen, root() / "link to agent");
  fs::create_symlink(root() / "a folder", root() / "link to folder");

  struct Case {
    const char* name;
    std::optional<std::string> variable;
    bool program_beside;
    bool program_in_libexec;
    std::optional<fs::path> expected;  // none: the lookup fails
  };
  const Case cases[] = {
      {"variable wins over the program's folder", chosen.string(), true, true, chosen},
      {"a link to a file is followed", (root() / "link to agent").string(), true, false, root() / "link to agent"},
      {"a folder is skipped", (root() / "a folder").string(), true, false, beside},
      {"a link to a folder is skipped", (root() / "link to folder").string(), true, false, beside},
      {"a missing file is skipped", (root() / "missing").string(), true, false, beside},
      {"an empty value is skipped", "", true, false, beside},
      {"the program's own folder", std::nullopt, true, true, beside},
      {"the installation's libexec folder", std::nullopt, false, true, libexec},
      {"an empty value and nothing else", "", false, false, std::nullopt},
      {"nothing at all", std::nullopt, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The install tree is removed before each case, so files from one case never decide another.
    fs::remove_all(root() / "install");
    if (c.program_beside) touch(beside);
    if (c.program_in_libexec) touch(libexec);
    std::map<std::string, std::string, std::less<>> vars;
    if (c.variable) vars[std::string(kAgentBinVariable)] = *c.variable;
    // The lookup reads variables from the environment it is given, not from the process's own.
    const auto found = agent_program_path(base::fixed_env(vars), own);
    if (c.expected) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, *c.expected);
    } else {
      ASSERT_FALSE(found);
      // When no candidate qualifies, the error is always the fixed kAgentNotIncludedText.
      EXPECT_EQ(found.error(), kAgentNotIncludedText);
    }
  }
}

// Without arguments, the lookup uses this process's environment and the test program's own
// location.
TEST_F(LocalAgentProgramTest, LookupOfThisProcessReadsItsEnvironment) {
  test_support::ScopedEnv env;
  const fs::path chosen = touch(root() / "agent");
  env.set(std::string(kAgentBinVariable), chosen.string());
  const auto found = agent_program_path();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, chosen);

  // The test program's own folder holds no agent.
  env.set(std::string(kAgentBinVariable), "");
  const auto none = agent_program_path();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kAgentNotIncludedText);
}

// run_agent_program puts --data-dir and the data folder before the given arguments. On exit 0 it
// answers stdout trimmed, with invalid UTF-8 replaced by U+FFFD, and ignores stderr. Otherwise it
// answers stderr trimmed and stripped of leading error prefixes, or "the agent exited with exit
// code: N" when stderr is blank.
TEST_F(LocalAgentProgramTest, RunnerAnswersTrimmedOutputOrTheAgentsOwnError) {
  FakeAgentProgram fake(root() / "fake");
  struct Case {
    const char* name;
    std::string behaviour;
    std::optional<std::string> output;  // success
    std::string error;                  // otherwise
  };
  // Traces: " error: error: msg " trims, then loses both prefixes, leaving msg. "error: error: "
  // trims to "error: error:" and leaves "error:", since only a prefix followed by a space is
  // removed. SIGKILL reads as exit code 128 + 9 = 137.
  const Case cases[] = {
      {"exit 0 with diagnostics on stderr", "echo 'warning: slow disk' >&2; printf '\\n  one two \\n\\n'", "one two", ""},
      {"invalid UTF-8 is replaced", "printf 'ok \\377'", "ok \xEF\xBF\xBD", ""},
      {"one error prefix", "echo 'error: the local agent service refused setup' >&2; exit 1", std::nullopt,
       "the local agent service refused setup"},
      {"repeated error prefixes", "printf '\\n error: error: msg \\n' >&2; echo ignored; exit 1", std::nullopt, "msg"},
      {"empty stderr", "exit 1", std::nullopt, "the agent exited with exit code: 1"},
      {"blank stderr", "printf ' \\n\\t ' >&2; exit 3", std::nullopt, "the agent exited with exit code: 3"},
      {"nothing but the prefix", "printf 'error: error: ' >&2; exit 2", std::nullopt, "error:"},
      {"killed by SIGKILL", "kill -KILL $$", std::nullopt, "the agent exited with exit code: 137"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = fake.write(c.behaviour);
    // "two words" must reach the program as one argument, after the data-folder options.
    const auto ran = run_agent_program(program, data_dir_, {"local-setup", "two words"});
    EXPECT_EQ(fake.arguments(),
              (std::vector<std::string>{"--data-dir", data_dir_.string(), "local-setup", "two words"}));
    if (c.output) {
      ASSERT_TRUE(ran) << ran.error();
      EXPECT_EQ(*ran, *c.output);
    } else {
      ASSERT_FALSE(ran) << *ran;
      EXPECT_EQ(ran.error(), c.error);
    }
  }
}

TEST_F(LocalAgentProgramTest, RunnerReportsAProgramThatCannotStart) {
  // No execute permission: the system refuses the start, for root as well.
  const fs::path program = touch(root() / "not-executable", 0644);
  const auto ran = run_agent_program(program, data_dir_, {"local-setup"});
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().starts_with(kCouldNotRunAgentPrefix)) << ran.error();
  // The text must be longer than the prefix, so a reason follows kCouldNotRunAgentPrefix.
  EXPECT_GT(ran.error().size(), kCouldNotRunAgentPrefix.size());
}

// read_agent_setup accepts one JSON object alone on its line, with agentId, endpoint, fingerprint
// and pairCode as strings. The members may come in any order, and other members are skipped.
// Anything else fails with kUnexpectedAgentOutputPrefix and a hint that names the line, column or
// member at fault.
TEST_F(LocalAgentProgramTest, SetupIsOneObjectOfFourStrings) {
  struct Case {
    const char* name;
    std::string output;
    bool accepted;
    std::string mentions;  // in the error text
  };
  // A repeated member is refused instead of taking either value, and empty output fails at a
  // column, as an array does.
  const Case cases[] = {
      {"members in any order, others skipped",
       R"({"pairCode":"p-1","extra":[1,2],"fingerprint":"ab:cd","endpoint":"127.0.0.1:7443","agentId":"a-1"})", true, ""},
      {"another line after the object", "{\"agentId\":\"a-1\",\"endpoint\":\"e\",\"fingerprint\":\"f\",\"pairCode\":\"p\"}\nready",
       false, "line 2"},
      {"another line before the object", "starting\n{\"agentId\":\"a-1\",\"endpoint\":\"e\",\"fingerprint\":\"f\",\"pairCode\":\"p\"}",
       false, "line 1"},
      {"a numeric pair code", R"({"agentId":"a-1","endpoint":"e","fingerprint":"f","pairCode":123456})", false, "pairCode"},
      {"a missing member", R"({"agentId":"a-1","endpoint":"e","pairCode":"p"})", false, "fingerprint"},
      {"a repeated member", R"({"agentId":"a-1","agentId":"a-2","endpoint":"e","fingerprint":"f","pairCode":"p"})", false,
       "agentId"},
      {"an array", R"(["a-1","e","f","p"])", false, "column"},
      {"nothing", "", false, "column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto setup = read_agent_setup(c.output);
    if (c.accepted) {
      ASSERT_TRUE(setup) << setup.error();
      EXPECT_EQ(setup->agent_id, "a-1");
      EXPECT_EQ(setup->endpoint, "127.0.0.1:7443");
      EXPECT_EQ(setup->fingerprint, "ab:cd");
      EXPECT_EQ(setup->pair_code, "p-1");
    } else {
      ASSERT_FALSE(setup);
      EXPECT_TRUE(setup.error().starts_with(kUnexpectedAgentOutputPrefix)) << setup.error();
      EXPECT_NE(setup.error().find(c.mentions), std::string::npos) << setup.error();
    }
  }
}

// parse_agent_setup runs the program with local-setup alone and trims its output before reading
// it. The blank lines around the object are therefore accepted, even though read_agent_setup
// refuses any extra line.
TEST_F(LocalAgentProgramTest, SetupRunsLocalSetupAndReadsItsTrimmedAnswer) {
  FakeAgentProgram fake(root() / "fake");
  const auto program = fake.write(
      "printf '\\n\\n{\"agentId\":\"a-1\",\"endpoint\":\"[::1]:9\",\"fingerprint\":\"f\",\"pairCode\":\"p\"}\\n\\n'");
  const auto setup = parse_agent_setup(program, data_dir_);
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(setup->agent_id, "a-1");
  EXPECT_EQ(setup->endpoint, "[::1]:9");
  EXPECT_EQ(fake.arguments(), (std::vector<std::string>{"--data-dir", data_dir_.string(), "local-setup"}));

  // A failing run passes its text on unchanged.
  fake.write("echo 'error: the local agent service refused setup' >&2; exit 1");
  const auto refused = parse_agent_setup(program, data_dir_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the local agent service refused setup");
}

// run_local_add_folder takes the data folder from MORVANE_AGENT_DATA_DIR and puts -- before the
// path. Paths such as -x or --data-dir=/elsewhere therefore reach the agent as the folder, not as
// options.
TEST_F(LocalAgentProgramTest, AddFolderEndsTheOptionsBeforeThePath) {
  test_support::ScopedEnv env;
  env.set("MORVANE_AGENT_DATA_DIR", data_dir_.string());
  FakeAgentProgram fake(root() / "fake");
  const auto program = fake.write("echo 'f-123 is published'");
  for (const std::string path : {"-x", "--data-dir=/elsewhere", "/photos/with space"}) {
    SCOPED_TRACE(path);
    const auto answer = run_local_add_folder(program, path);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "f-123 is published");
    EXPECT_EQ(fake.arguments(),
              (std::vector<std::string>{"--data-dir", data_dir_.string(), "local-add-folder", "--", path}));
  }
}

// The service commands depend only on exit 0, whatever the agent prints. Install passes service
// install --user --restart, and uninstall passes service uninstall --user.
TEST_F(LocalAgentProgramTest, ServiceRunsReadOnlyTheExitStatus) {
  FakeAgentProgram fake(root() / "fake");
  const auto program = fake.write("echo 'service installed'");
  ASSERT_TRUE(install_agent_service_elevated(program, data_dir_));
  EXPECT_EQ(fake.arguments(), (std::vector<std::string>{"--data-dir", data_dir_.string(), "service", "install",
                                                        "--user", "--restart"}));
  ASSERT_TRUE(uninstall_agent_service_elevated(program, data_dir_));
  EXPECT_EQ(fake.arguments(),
            (std::vector<std::string>{"--data-dir", data_dir_.string(), "service", "uninstall", "--user"}));

  // A failure reads in the agent's words.
  fake.write("echo 'error: systemctl --user failed: no session bus' >&2; exit 1");
  const auto failed = uninstall_agent_service_elevated(program, data_dir_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "systemctl --user failed: no session bus");
}

}  // namespace
}  // namespace morvane::desktop
