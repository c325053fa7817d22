/*
 * Tests how the agent finds its resource folders, FFmpeg, ExifTool with its Perl, and the models
 * folder. It draws on environment variables read through fixed_env, the program's own path and
 * fixed places. FfmpegLocator tries candidates by running them and keeps one answer per scan, with
 * scans told apart by the cancel flag of the ScanContext in scope. Cancelling a search or starting
 * a new scan therefore makes it look again. Several tests use tools installed under /usr/bin, so
 * FFmpeg, ExifTool and Perl must be present on the test machine.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "morvane/base/files/file_util.h"
#include "morvane/catalog/scan_control/scan_context.h"
#include "morvane/catalog/tools/tool_location.h"

using namespace morvane::catalog;
using morvane::base::fixed_env;
using morvane::base::TempDir;
namespace fs = std::filesystem;

namespace {

// Writes an executable shell script with the given body and creates its folders, so a test can put
// a program that exits, crashes or hangs in a tool's place.
void write_script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

// Makes a temporary folder for one test; the EXPECT records a failure if the folder cannot be
// made.
TempDir temp() {
  auto d = TempDir::create("tools");
  EXPECT_TRUE(d);
  return std::move(*d);
}

}  // namespace

TEST(ResourceFolders, OrderAndDuplicates) {
  auto env = fixed_env({{"MORVANE_AGENT_RESOURCES", "/opt/m/bin/"}});
  // The variable comes first, then the folder above the program's folder ("/opt/m"), then the
  // program's folder, then the extra folders. "/opt/m/bin" matches the variable once its trailing
  // slash is ignored, and the second "/opt/m" repeats an entry, so both drop out and three remain.
  auto list = build_resource_folders(env, "/opt/m/bin/morvane-agent", {"/src/tree", "/opt/m"});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], "/opt/m/bin/");
  EXPECT_EQ(list[1], "/opt/m");
  EXPECT_EQ(list[2], "/src/tree");

  // A program in the root folder contributes only that root.
  auto root = build_resource_folders(fixed_env({}), "/agent", {});
  // For "/agent" the program's folder and the folder above it are both "/", so only one entry
  // remains.
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0], "/");
  EXPECT_FALSE(resource_root().empty());
}

TEST(ResourceFolders, TheCallersFoldersComeRightAfterTheVariable) {
  auto env = fixed_env({{"MORVANE_AGENT_RESOURCES", "/res"}});
  // The caller's folders come right after the variable; the empty one is dropped and "/res/"
  // repeats "/res". Next come the folder above the program's folder and the program's folder, and
  // the extra "/src" comes last.
  auto list = build_resource_folders(env, {"/opt/m/share/morvane", "", "/res/"}, "/opt/m/bin/morvane", {"/src"});
  std::vector<fs::path> expected{"/res", "/opt/m/share/morvane", "/opt/m", "/opt/m/bin", "/src"};
  EXPECT_EQ(list, expected);
  // With no variable and no program path, only the caller's folder is left.
  auto without_variable = build_resource_folders(fixed_env({}), {"/share"}, "", {});
  EXPECT_EQ(without_variable, std::vector<fs::path>{"/share"});
}

TEST(FfmpegLocation, CandidateOrder) {
  auto env = fixed_env({{"MORVANE_FFMPEG", "/x/ff"}, {"PATH", "/p1::/p2"}});
  // The order is the MORVANE_FFMPEG file, then ffmpeg and tools/ffmpeg in each resource folder,
  // then fixed system places, and last each PATH entry. The empty entry between "::" is skipped.
  auto c = ffmpeg_candidates({"/r"}, env);
  std::vector<fs::path> expected{"/x/ff",          "/r/ffmpeg", "/r/tools/ffmpeg", "/opt/homebrew/bin/ffmpeg",
                                 "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg", "/p1/ffmpeg", "/p2/ffmpeg"};
  EXPECT_EQ(c, expected);
}

TEST(FfmpegLocation, SkipsMissingFoldersAndFailingProgramsThenFindsTheRealOne) {
  auto dir = temp();
  write_script(dir.path() / "bad", "exit 1");
  write_script(dir.path() / "crash", "kill -SEGV $$");
  fs::create_directories(dir.path() / "folder");
  // Each candidate fails in its own way: one is missing, one is a folder, one exits 1 and one is
  // killed by a signal. The locator moves on each time and lands on the system FFmpeg.
  FfmpegLocator locator({dir.path() / "missing", dir.path() / "folder", dir.path() / "bad", dir.path() / "crash",
                         "/usr/bin/ffmpeg"});
  EXPECT_EQ(locator.locate(), fs::path("/usr/bin/ffmpeg"));
  // find_ffmpeg searches the real machine, so this check passes only where FFmpeg is installed.
  EXPECT_EQ(find_ffmpeg().has_value(), true);
}

TEST(FfmpegLocation, ASearchCutShortByCancellationIsNotRemembered) {
  auto dir = temp();
  // The slow candidate would hold the check for 60 seconds, and the other thread cancels after 200
  // ms.
  write_script(dir.path() / "slow", "sleep 60");
  FfmpegLocator locator({dir.path() / "slow", "/usr/bin/ffmpeg"});
  {
    ScanContext ctx{make_cancel_flag(), std::make_shared<InFlightFile>("scan", "", 0)};
    ScanContextScope scope(ctx);
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx.cancel->store(true);
    });
    // Cancelling the scan in scope ends the running check, and the search gives no answer.
    EXPECT_EQ(locator.locate(), std::nullopt);
    canceller.join();
  }
  // Next caller (not cancelled) searches again; replace the slow candidate's
  // behaviour so the search goes on quickly.
  write_script(dir.path() / "slow", "exit 2");
  EXPECT_EQ(locator.locate(), fs::path("/usr/bin/ffmpeg"));
}

TEST(FfmpegLocation, EachScanLooksAgainAndKeepsItsAnswerThroughout) {
  // FFmpeg appears while the program runs, then goes away again.
  auto dir = temp();
  const auto ffmpeg = dir.path() / "ffmpeg";
  FfmpegLocator locator({ffmpeg});
  // Runs locate inside a ScanContext built on the given cancel flag, so calls that share a flag
  // count as one scan.
  auto in_scan = [&](const CancelFlag& scan) {
    ScanContextScope scope(ScanContext{scan, std::make_shared<InFlightFile>("f", "", 0)});
    return locator.locate();
  };
  const CancelFlag first = make_cancel_flag();
  EXPECT_EQ(in_scan(first), std::nullopt);
  write_script(ffmpeg, "exit 0");
  // The first scan answered nullopt before the script existed, and it keeps that answer.
  EXPECT_EQ(in_scan(first), std::nullopt) << "one scan, one answer";
  const CancelFlag second = make_cancel_flag();
  // A fresh flag starts a new scan, which looks again and finds the script.
  EXPECT_EQ(in_scan(second), ffmpeg) << "a new scan sees it installed";
  fs::remove(ffmpeg);
  // Removing the file does not change the answer the second scan already holds.
  EXPECT_EQ(in_scan(second), ffmpeg);
  EXPECT_EQ(in_scan(make_cancel_flag()), std::nullopt) << "and removed";
  // Outside any scan nothing is remembered.
  EXPECT_EQ(locator.locate(), std::nullopt);
  // Without a scan each call searches afresh, so the script is found as soon as it exists.
  write_script(ffmpeg, "exit 0");
  EXPECT_EQ(locator.locate(), ffmpeg);
}

TEST(ExifToolLocation, SearchOrder) {
  auto dir = temp();
  const auto& root = dir.path();
  auto r1 = root / "r1", r2 = root / "r2";
  // r1: a packaged script without its Perl (skipped); r2: vendor/exiftool folder.
  write_script(r1 / "tools/exiftool/exiftool", "exit 0");
  write_script(r2 / "vendor/exiftool/exiftool", "exit 0");
  write_script(root / "env-folder/exiftool", "exit 0");
  write_script(root / "pathdir/exiftool", "exit 0");

  // r1's packaged script has no tools/perl/bin/perl, so it is skipped, and r2's vendor/exiftool
  // script is found before the PATH entry.
  auto found = find_exiftool({r1, r2}, fixed_env({{"PATH", (root / "pathdir").string()}}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->script, r2 / "vendor/exiftool/exiftool");

  // A folder in MORVANE_EXIFTOOL comes only after the resource folders.
  auto env_folder = fixed_env({{"MORVANE_EXIFTOOL", (root / "env-folder").string()}});
  // A folder named by MORVANE_EXIFTOOL is searched only after the resource folders. Here r2 wins,
  // while with only r1, which is skipped, the variable's folder is used.
  EXPECT_EQ(find_exiftool({r2}, env_folder)->script, r2 / "vendor/exiftool/exiftool");
  EXPECT_EQ(find_exiftool({r1}, env_folder)->script, root / "env-folder/exiftool");

  // A file in MORVANE_EXIFTOOL wins at once.
  auto env_file = fixed_env({{"MORVANE_EXIFTOOL", (root / "pathdir/exiftool").string()}});
  // A file named by the variable is used before any resource folder.
  EXPECT_EQ(find_exiftool({r2}, env_file)->script, root / "pathdir/exiftool");

  // The packaged Perl counts once its interpreter is there; tools/exiftool as
  // a program comes before it.
  write_script(r1 / "tools/perl/bin/perl", "exit 0");
  auto packaged = find_exiftool({r1}, fixed_env({}));
  ASSERT_TRUE(packaged);
  EXPECT_EQ(packaged->interpreter, r1 / "tools/perl/bin/perl");
  EXPECT_EQ(packaged->script, r1 / "tools/exiftool/exiftool");

  EXPECT_FALSE(find_exiftool({root / "none"}, fixed_env({})));
  // With no resource folders the search falls back to PATH, here the system /usr/bin.
  EXPECT_TRUE(find_exiftool({}, fixed_env({{"PATH", "/usr/bin"}})));
}

TEST(ExifToolLocation, CommandForAndProcessCommand) {
  auto missing = exiftool_command_for("/nonexistent/exiftool");
  ASSERT_FALSE(missing);
  // A missing script is an error that names the path, and a folder is refused as well.
  EXPECT_EQ(missing.error().to_string(), "exiftool: not found: /nonexistent/exiftool");
  EXPECT_FALSE(exiftool_command_for("/usr/bin"));

  auto real = exiftool_command_for("/usr/bin/exiftool");
  ASSERT_TRUE(real);
  // The installed script is paired with /usr/bin/perl as its interpreter.
  EXPECT_EQ(real->interpreter, "/usr/bin/perl");

  // An .exe ending in any letter case runs directly. "/t/.exe" has no extension by std::filesystem
  // rules, so it goes through Perl, as do .pl and bare names. The existing /usr/bin/perl runs
  // directly.
  struct Case {
    fs::path script;
    bool direct;
  } cases[] = {{"/t/exiftool.EXE", true}, {"/t/exiftool.exe", true}, {"/t/exiftool.pl", false},
               {"/t/exiftool", false},     {"/t/.exe", false},        {"/usr/bin/perl", true}};
  for (const auto& c : cases) {
    auto cmd = exiftool_process_command(ExifToolCommand{"/usr/bin/perl", c.script});
    if (c.direct) {
      EXPECT_EQ(cmd.program, c.script) << c.script;
      EXPECT_TRUE(cmd.arguments.empty());
    } else {
      EXPECT_EQ(cmd.program, "/usr/bin/perl") << c.script;
      EXPECT_EQ(cmd.arguments, std::vector<std::string>{c.script.string()});
    }
  }

  // The real ExifTool answers through the command.
  auto cmd = exiftool_process_command(*real);
  // "-ver" asks ExifTool only for its version, so the run needs no input file.
  cmd.arguments.push_back("-ver");
  auto out = run_tool(cmd, std::nullopt, 60);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->exit_code, 0u);
  EXPECT_FALSE(out->standard_output.empty());
}

TEST(ExifToolLocation, OnlyRegularFilesCountAndNothingBlocks) {
  // A FIFO in a tool's place: opening it for reading would wait for a writer
  // for ever.
  auto dir = temp();
  const auto& root = dir.path();
  fs::create_directories(root / "fifo-bin");
  const auto fifo = root / "fifo-bin" / "exiftool";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((root / "fifo-bin" / "ffmpeg").c_str(), 0755), 0);
  write_script(root / "real-bin/exiftool", "exit 0");

  // Runs the search on another thread so that a blocked open shows up in the 20-second wait
  // instead of hanging the whole test.
  auto search = std::async(std::launch::async, [&] {
    auto found = find_exiftool({}, fixed_env({{"PATH", (root / "fifo-bin").string() + ":" + (root / "real-bin").string()}}));
    const auto direct = exiftool_process_command(ExifToolCommand{"/usr/bin/perl", fifo});
    return std::make_pair(found, direct);
  });
  if (search.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the blocked reader go before failing.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    FAIL() << "the search blocked on a FIFO";
  }
  const auto [found, command] = search.get();
  ASSERT_TRUE(found);
  // The FIFO in the first PATH entry is passed over for the regular file in the second entry.
  EXPECT_EQ(found->script, root / "real-bin/exiftool");
  EXPECT_FALSE(exiftool_command_for(fifo)) << "a FIFO is not ExifTool";
  EXPECT_EQ(command.program, "/usr/bin/perl") << "a FIFO is never taken for a native program";

  // FfmpegLocator likewise passes over a FIFO in a candidate's place.
  FfmpegLocator locator({root / "fifo-bin" / "ffmpeg", "/usr/bin/ffmpeg"});
  EXPECT_EQ(locator.locate(), fs::path("/usr/bin/ffmpeg"));
}

TEST(ExifToolLocation, PerlIsFoundByAbsolutePathOnly) {
  auto dir = temp();
  const auto& root = dir.path();
  write_script(root / "bin/perl", "exit 0");
  write_script(root / "fixed/perl", "exit 0");
  fs::create_directories(root / "folder/perl");
  // The fixed list is searched before PATH, and missing files and folders named perl are skipped.
  // PATH entries that are empty or relative ("relative", ".") are ignored, so the last two cases
  // find nothing.
  struct Case {
    std::vector<fs::path> fixed;
    std::string path;
    std::optional<fs::path> perl;
  } cases[] = {
      {{root / "missing", root / "fixed/perl"}, (root / "bin").string(), root / "fixed/perl"},
      {{root / "folder/perl"}, ":relative:" + (root / "bin").string(), root / "bin/perl"},
      {{root / "missing"}, ":relative:.", std::nullopt},
      {{}, (root / "folder").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_perl(fixed_env({{"PATH", c.path}}), c.fixed), c.perl) << c.path;
  }

  // ExifTool's command names its Perl by absolute path.
  write_script(root / "tool/exiftool", "exit 0");
  // With PATH set, both the interpreter and the program the command runs are absolute paths.
  auto with_perl = exiftool_command_for(root / "tool/exiftool", fixed_env({{"PATH", "/usr/bin"}}));
  ASSERT_TRUE(with_perl);
  EXPECT_TRUE(with_perl->interpreter.is_absolute()) << with_perl->interpreter;
  auto command = exiftool_process_command(*with_perl);
  EXPECT_TRUE(command.program.is_absolute()) << command.program;
}

TEST(ModelsDir, SettingThenDataFolderThenResourceFolders) {
  // The order is MORVANE_MODELS_DIR, then models under the data folder, then models under each
  // resource folder.
  auto list = models_dir({"/r1", "/r2"}, "/data", fixed_env({{"MORVANE_MODELS_DIR", "/m"}}));
  std::vector<fs::path> expected{"/m", "/data/models", "/r1/models", "/r2/models"};
  EXPECT_EQ(list, expected);
  EXPECT_EQ(models_dir({}, "/data", fixed_env({})), std::vector<fs::path>{"/data/models"});
}

TEST(ModelsDir, WithoutADataFolderTheSettingThenResourceFolders) {
  std::vector<fs::path> expected{"/m", "/r1/models", "/r2/models"};
  // The overload without a data folder keeps the same order, minus that entry.
  EXPECT_EQ(models_dir({"/r1", "/r2"}, fixed_env({{"MORVANE_MODELS_DIR", "/m"}})), expected);
  EXPECT_EQ(models_dir({"/r1"}, fixed_env({})), std::vector<fs::path>{"/r1/models"});
}

TEST(ModelsDir, TheBuildsModelsFolderIsACandidateWithoutAnySetting) {
  // Programs in build/bin and the tests both reach build/models through the
  // process's own resource folders, with no environment variable set.
  auto list = models_dir(resource_root(), "/nonexistent-data", fixed_env({}));
  fs::path wanted = fs::weakly_canonical(MORVANE_MODELS_BUILD_DIR);
  bool found = false;
  for (const auto& p : list) found = found || fs::weakly_canonical(p) == wanted;
  EXPECT_TRUE(found) << wanted;
}

TEST(DirectImageExtension, LowerCaseStillFormatsWithoutTheDot) {
  // Only these lower-case names without a dot count. Upper case, a leading dot, empty text and
  // other formats are refused.
  for (const char* yes : {"jpg", "jpe", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp"}) {
    EXPECT_TRUE(is_direct_image_extension(yes)) << yes;
  }
  for (const char* no : {"JPG", "heic", "", ".jpg", "avif"}) EXPECT_FALSE(is_direct_image_extension(no)) << no;
}
