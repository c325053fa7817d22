// The real morvane-agent program, for what only a process shows: its exit
// status, its streams, the --error-file file it leaves, and the folder a
// relative path is taken from.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/agent/program/runner.h"
#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"
#include "program/recording_console.h"
#include "support/agent_fixture.h"

namespace morvane::agent {
namespace {

using testing::RecordingConsole;

class AgentProgramTest : public testing::AgentStateTest {
 protected:
  // Runs the program through env -i, so the child sees only HOME pointed at the test's temporary
  // folder and a fixed PATH, under a two-minute limit. On a failed run it returns an empty
  // ProcessRun, so the caller's checks fail instead of reading an empty result.
  base::ProcessRun start(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-i", "HOME=" + tmp().string(), "PATH=/usr/bin:/bin", MORVANE_AGENT_PROGRAM};
    full.insert(full.end(), args.begin(), args.end());
    auto ran = base::run_process({.program = "/usr/bin/env", .arguments = full}, std::nullopt,
                                 {.time_limit = std::chrono::minutes(2), .should_stop = {}});
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? *ran : base::ProcessRun{};
  }
  // Gives nullopt when the file cannot be read, so a case can expect "no file" by comparing with
  // nullopt.
  std::optional<std::string> file_text(const std::filesystem::path& path) {
    auto text = base::read_file(path);
    if (!text) return std::nullopt;
    return *text;
  }
};

// Command-line refusals exit with 2, and help and version exit with 0. An empty expected prefix
// means that stream must be wholly empty, not just start with nothing.
TEST_F(AgentProgramTest, AnswersHelpVersionAndRefusalsWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t status;
    std::string out_starts;
    std::string err_starts;
  } cases[] = {
      {{}, 2, "", "Morvane remote catalog agent\nUsage: morvane-agent [OPTIONS] SUBCOMMAND\n"},
      {{"--version"}, 0, "morvane-agent 1.1.5\n", ""},
      {{"--data-dir", "/d"}, 2, "", "error: A subcommand is required\n"},
      {{"peer", "remove"}, 2, "", "error: AGENT_ID is required\n"},
      {{"help", "manage"}, 0, "Print the address of the management console", ""},
  };
  for (const auto& c : cases) {
    const auto ran = start(c.args);
    EXPECT_EQ(ran.exit_code, c.status);
    EXPECT_TRUE(ran.out.starts_with(c.out_starts)) << ran.out;
    EXPECT_TRUE(ran.err.starts_with(c.err_starts)) << ran.err;
    if (c.out_starts.empty()) {
      EXPECT_EQ(ran.out, "");
    }
    if (c.err_starts.empty()) {
      EXPECT_EQ(ran.err, "");
    }
  }
}

TEST_F(AgentProgramTest, AFailureIsOneLineOnStandardErrorAndTheSameTextInTheErrorFile) {
  // The recording console published in the data folder answers folder additions with f-9, so
  // local-add-folder can succeed.
  RecordingConsole console;
  console.publish_in(data_dir());
  console.answer("/api/folder/add", R"({"folderId":"f-9"})");
  const auto error_file = tmp() / "error.txt";
  const auto elsewhere = tmp() / "elsewhere.txt";
  const std::string setup_page = "error: " + std::string(kSetupPageUnavailable) + "\n";
  // Before sets up what occupies the error-file path before each run: nothing, a file holding
  // "old", a symlink to another file, or a directory.
  enum class Before { Nothing, OldText, LinkElsewhere, Folder };
  struct Case {
    std::vector<std::string> args;
    Before before;
    std::uint32_t status;
    std::string out;
    std::string err_starts;
    std::optional<std::string> left;  // the error file afterwards
  } cases[] = {
      {{"setup-ui"}, Before::Nothing, 1, "", setup_page, std::string(kSetupPageUnavailable)},
      // Replaced whole, without a line break.
      {{"setup-ui", "--no-open"}, Before::OldText, 1, "", setup_page, std::string(kSetupPageUnavailable)},
      {{"peer", "sync"}, Before::Nothing, 1, "", "error: " + std::string(kPeerCommandsUnavailable) + "\n",
       std::string(kPeerCommandsUnavailable)},
      // Success writes nothing and leaves an earlier file alone.
      {{"local-add-folder", "/srv/photos"}, Before::Nothing, 0, "f-9\n", "", std::nullopt},
      {{"local-add-folder", "/srv/photos"}, Before::OldText, 0, "f-9\n", "", "old"},
      // A refused command line never reaches the error file.
      {{"peer", "pair", "only-one"}, Before::Nothing, 2, "", "error: PAIR_CODE is required\n", std::nullopt},
      // A file that cannot be written changes neither the status nor the line.
      {{"setup-ui"}, Before::Folder, 1, "", setup_page, std::nullopt},
      // Never written through a link.
      {{"setup-ui"}, Before::LinkElsewhere, 1, "", setup_page, std::nullopt},
  };
  for (const auto& c : cases) {
    // remove_all because the Folder case leaves a directory at the path; the link target is
    // removed too so each case starts from nothing.
    std::filesystem::remove_all(error_file);
    std::filesystem::remove(elsewhere);
    switch (c.before) {
      case Before::Nothing: break;
      case Before::OldText: std::ofstream(error_file) << "old"; break;
      case Before::Folder: std::filesystem::create_directory(error_file); break;
      case Before::LinkElsewhere:
        std::ofstream(elsewhere) << "keep";
        std::filesystem::create_symlink(elsewhere, error_file);
        break;
    }
    // The global options go before the subcommand, so every case passes the same data folder and
    // error file.
    std::vector<std::string> args = {"--data-dir", data_dir().string(), "--error-file", error_file.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto ran = start(args);
    EXPECT_EQ(ran.exit_code, c.status) << c.args.front() << ": " << ran.err;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_TRUE(ran.err.starts_with(c.err_starts)) << ran.err;
    if (c.err_starts.empty()) {
      EXPECT_EQ(ran.err, "");
    }
    // A directory cannot be compared as text, so that case only checks the directory is still
    // there.
    if (c.before == Before::Folder) {
      EXPECT_TRUE(std::filesystem::is_directory(error_file));
    }
    // For the link, both the link and its target's "keep" text must survive. Every other case
    // compares the file's whole text with left.
    if (c.before == Before::LinkElsewhere) {
      EXPECT_TRUE(std::filesystem::is_symlink(error_file));
      EXPECT_EQ(file_text(elsewhere), "keep");
    } else if (c.before != Before::Folder) {
      EXPECT_EQ(file_text(error_file), c.left) << c.args.front();
    }
  }
}

TEST_F(AgentProgramTest, LocalAddFolderTakesARelativePathFromWhereItWasStarted) {
  RecordingConsole console;
  console.publish_in(data_dir());
  console.answer("/api/folder/add", R"({"folderId":"f-1"})");
  const auto here = tmp() / "here";
  std::filesystem::create_directories(here);
  // The paths travel as positional arguments ($1 to $3, with "sh" as $0), so the script needs no
  // quoting of them. exec makes the exit status the program's own.
  auto ran = base::run_process(
      {.program = "/bin/sh",
       .arguments = {"-c", "cd \"$1\" && exec \"$2\" --data-dir \"$3\" local-add-folder ./photos", "sh", here.string(),
                     MORVANE_AGENT_PROGRAM, data_dir().string()}},
      std::nullopt, {.time_limit = std::chrono::minutes(2), .should_stop = {}});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0u) << ran->err;
  EXPECT_EQ(ran->out, "f-1\n");
  const auto sent = console.commands();
  ASSERT_EQ(sent.size(), 1u);
  // The relative path is sent joined to the starting folder as given, with "./photos" kept and not
  // normalised.
  EXPECT_EQ(sent[0].body, nlohmann::json({{"path", (here / "./photos").string()}}).dump());
}

}  // namespace
}  // namespace morvane::agent
