/*
 * Tests the path a service change takes when it may need administrator rights. run_service_command
 * should go through pkexec only for a system-wide change on a host that is not privileged, and
 * each way such a run can end should reach the caller as one exact message. Fake pkexec and
 * program scripts are written into the test's temporary tree, and mode files in the state folder
 * choose how each one behaves. Every call is logged, so the test can check the arguments and the
 * error-file path the program received. Two smaller tests cover run_elevated with no pkexec on the
 * search path and write_error_file meeting a symlink.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/agent/program/service.h"
#include "morvane/base/files/file_util.h"
#include "program/service_fakes.h"

namespace morvane::agent {
namespace {

namespace fs = std::filesystem;
using testing::ServiceFakes;

// The program itself: records its arguments, then acts as its mode file
// says: "ok", "fail" (writes the error file, the argument after
// --error-file, and exits 1), "usage" (exits 2 with a usage error before any
// command runs) or "silent" (exits 1 saying nothing).
void write_program(ServiceFakes& fakes) {
  // The state folder is embedded in single quotes, so the script finds its mode file by absolute
  // path whatever its working directory is.
  const std::string d = fakes.state_dir().string();
  // This is the same path ServiceFakes::host returns from program_path, so the code under test
  // starts this script.
  const fs::path program = fakes.tmp() / "opt" / "morvane-agent";
  fs::create_directories(program.parent_path());
  // The loop remembers the previous argument, so file ends up as whatever follows --error-file;
  // for "--restart --error-file /x/error" it becomes /x/error. The fail message carries leading
  // spaces and a newline, while the expected error has neither, so the text reaches the caller
  // trimmed.
  testing::write_script(program, testing::record_call(fakes.state_dir(), "program") +
                                     "d='" + d + "'\n"
                                     "file=''; prev=''\n"
                                     "for a in \"$@\"; do [ \"$prev\" = --error-file ] && file=\"$a\"; prev=\"$a\"; done\n"
                                     "case \"$(cat \"$d/program-mode\")\" in\n"
                                     "  ok) exit 0;;\n"
                                     "  fail) printf '  the service data directory is taken\\n' > \"$file\"; exit 1;;\n"
                                     "  usage) echo \"error: unexpected argument '--bogus' found\" >&2; "
                                     "echo 'Usage: morvane-agent' >&2; exit 2;;\n"
                                     "  *) exit 1;;\n"
                                     "esac\n");
}

// pkexec: records its arguments, then "run" (drops its own option and runs
// the program), "dismiss" (126) or "deny" (127 with its message).
void write_pkexec(ServiceFakes& fakes) {
  // The script goes into fakes.bin(), the only folder on the host's search path, so it is the
  // pkexec that gets found.
  const std::string d = fakes.state_dir().string();
  // In run mode, shift drops the first argument, which the test expects to be
  // --disable-internal-agent, and exec runs the program path with the remaining words; the program
  // therefore logs only the words.
  testing::write_script(fakes.bin() / "pkexec",
                        testing::record_call(fakes.state_dir(), "pkexec") +
                            "d='" + d + "'\n"
                            "case \"$(cat \"$d/pkexec-mode\")\" in\n"
                            "  run) shift; exec \"$@\";;\n"
                            "  dismiss) echo 'Error executing command as another user: Request dismissed' >&2; exit 126;;\n"
                            "  *) echo 'Error executing command as another user: Not authorized' >&2; exit 127;;\n"
                            "esac\n");
}

TEST(ServiceElevationTest, OnlySystemWideChangesGoThroughPkexecAndEachEndingHasItsMessage) {
  struct Case {
    std::string name;
    bool system_scope;
    bool privileged;
    std::string pkexec_mode;
    std::string program_mode;
    std::string error;  // empty: success
    // Whether pkexec must have been called exactly once.
    bool through_pkexec;
  };
  // Exit 126 maps to this text even in a case whose program mode is fail, because the program
  // never runs there; exit 127 instead yields "the elevated command failed: " followed by pkexec's
  // stderr line.
  const std::string approval = "the system did not get administrator approval, so nothing was changed";
  // "usage" exits before any error file is written, so the message is the first stderr line.
  // "silent" leaves nothing to read and becomes "unknown error". In the last three cases the
  // pkexec mode would fail if pkexec were used, which shows it is not. "per user failing" still
  // reads its error from the error file.
  const Case cases[] = {
      {"approved", true, false, "run", "ok", "", true},
      {"dismissed", true, false, "dismiss", "fail", approval, true},
      {"not authorized", true, false, "deny", "ok",
       "the elevated command failed: Error executing command as another user: Not authorized", true},
      {"command failed", true, false, "run", "fail", "the service data directory is taken", true},
      {"usage error", true, false, "run", "usage",
       "the elevated command failed: error: unexpected argument '--bogus' found", true},
      {"silent failure", true, false, "run", "silent", "the elevated command failed: unknown error", true},
      {"already root", true, true, "deny", "ok", "", false},
      {"per user", false, false, "deny", "ok", "", false},
      {"per user failing", false, false, "dismiss", "fail", "the service data directory is taken", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake tree per case keeps call logs and mode files from leaking between cases.
    ServiceFakes fakes;
    write_program(fakes);
    write_pkexec(fakes);
    ASSERT_TRUE(base::atomic_write_file(fakes.state_dir() / "pkexec-mode", c.pkexec_mode));
    ASSERT_TRUE(base::atomic_write_file(fakes.state_dir() / "program-mode", c.program_mode));
    const fs::path data = fakes.tmp() / "srv" / "agent";

    // The second argument is the per-user flag, the opposite of system_scope; the expected
    // argument list gains [--user] exactly when it is set.
    const auto result = run_service_command(true, !c.system_scope, data, fakes.host(c.privileged));
    if (c.error.empty()) {
      // The streamed error text is only evaluated if the expectation fails, so calling error() on
      // a success is never reached.
      EXPECT_TRUE(result) << result.error().full_text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().full_text(), c.error);
    }

    const std::string program = (fakes.tmp() / "opt" / "morvane-agent").string();
    // The argument list the program must see, stopping at the opening bracket of the error-file
    // path, which differs on every run.
    const std::string words = "[--data-dir][" + data.string() + "][service][install]" +
                              (c.system_scope ? "" : "[--user]") + "[--restart][--error-file][";
    const auto pkexec = fakes.calls("pkexec");
    const auto ran = fakes.calls("program");
    if (c.through_pkexec) {
      ASSERT_EQ(pkexec.size(), 1u);
      // pkexec receives its own option, then the program path, then the same words the program
      // itself later receives.
      EXPECT_TRUE(pkexec[0].starts_with("[--disable-internal-agent][" + program + "]" + words)) << pkexec[0];
    } else {
      EXPECT_TRUE(pkexec.empty());
    }
    // The program runs either without pkexec or when pkexec is in run mode; the dismiss and deny
    // modes exit before exec.
    if (!c.through_pkexec || c.pkexec_mode == "run") {
      ASSERT_EQ(ran.size(), 1u);
      ASSERT_TRUE(ran[0].starts_with(words)) << ran[0];
      // The error file lived in a private folder that is gone afterwards.
      const fs::path error_file = ran[0].substr(words.size(), ran[0].size() - words.size() - 1);
      EXPECT_EQ(error_file.filename(), "error");
      // The error file's own folder no longer exists, so the folder was removed after the run.
      EXPECT_FALSE(fs::exists(error_file.parent_path()));
    } else {
      EXPECT_TRUE(ran.empty());
    }
  }
}

// No pkexec script is written, so starting it fails; the error must name that step, and the
// program must never run.
TEST(ServiceElevationTest, AMissingPkexecIsReportedAsSuch) {
  ServiceFakes fakes;
  write_program(fakes);
  const std::vector<std::string> arguments{"--data-dir", "/srv/agent", "service", "uninstall"};
  const auto result = run_elevated(arguments, true, fakes.host(false));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().full_text().starts_with("run pkexec: ")) << result.error().full_text();
  EXPECT_TRUE(fakes.calls("program").empty());
}

// Shows that write_error_file writes only when the path is a plain file or does not exist yet.
TEST(ServiceElevationTest, TheErrorFileIsWrittenOnlyThroughARegularFileOfThatName) {
  auto tmp = base::TempDir::create("morvane-error-file-test");
  ASSERT_TRUE(tmp) << tmp.error();
  const fs::path target = tmp->path() / "target";
  ASSERT_TRUE(base::atomic_write_file(target, "untouched"));
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string file_text;  // what the named path reads afterwards
  };
  // "longer old text" is longer than the message, so reading back exactly "the message" shows the
  // old text was replaced, not merely overwritten at the start. "link" makes the path a symlink to
  // target, which must stay untouched.
  const Case cases[] = {
      {"new file", [](const fs::path&) {}, "the message"},
      {"longer old text", [](const fs::path& p) { ASSERT_TRUE(base::atomic_write_file(p, "an old and long text")); },
       "the message"},
      {"link", [&](const fs::path& p) { fs::create_symlink(target, p); }, "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case name doubles as a file name, giving every case its own path.
    const fs::path path = tmp->path() / c.name;
    c.prepare(path);
    write_error_file(path, "the message");
    EXPECT_EQ(testing::read_or_empty(path), c.file_text);
  }
  // The link's target is checked directly as well, since reading through the link alone would not
  // show whether the target was written.
  EXPECT_EQ(testing::read_or_empty(target), "untouched");
}

}  // namespace
}  // namespace morvane::agent
