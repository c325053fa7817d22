// The ExifTool version run against the real ExifTool and against small
// stand-in scripts for the ways a run can end.
#include "morvane/desktop/metadata/exiftool_version.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "library/library_fixture.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::LibraryTest;

class ExifToolVersionTest : public LibraryTest {
 protected:
  // A shell script standing in for ExifTool.
  catalog::ExifToolCommand fake(const std::string& body) {
    const fs::path script = dir() / "exiftool";
    testing::write_text(script, "#!/bin/sh\n" + body);
    return catalog::ExifToolCommand{"/bin/sh", script};
  }
};

TEST_F(ExifToolVersionTest, TheRealExifToolAnswersItsVersion) {
  auto found = catalog::find_exiftool(catalog::resource_root());
  ASSERT_TRUE(found) << "ExifTool is installed by set-up";
  auto version = exiftool_version(*found);
  ASSERT_TRUE(version) << version.error().to_string();
  EXPECT_TRUE(std::regex_match(*version, std::regex(R"(\d+\.\d+)"))) << *version;
  EXPECT_EQ(kExifToolVersionDeadlineSecs, 30u);
}

TEST_F(ExifToolVersionTest, EndingsOfTheRun) {
  // The arguments case prints what the run passed, showing it is -ver alone. A non-zero exit turns
  // the trimmed error output into the text after "exiftool: ". A kill by signal leaves that text
  // empty.
  struct Case {
    std::string label;
    std::string body;
    std::optional<std::string> version;
    catalog::CatalogErrorKind kind;
    std::string error;
  } cases[] = {
      {"trimmed output", "printf ' 12.57 \\n'\n", "12.57", {}, ""},
      {"empty output", "exit 0\n", "", {}, ""},
      {"arguments", "printf '%s' \"$*\"\n", "-ver", {}, ""},
      {"unsuccessful exit", "echo ' broken install ' >&2\nexit 3\n", std::nullopt,
       catalog::CatalogErrorKind::ExifTool, "exiftool: broken install"},
      {"killed by a signal", "kill -9 $$\n", std::nullopt, catalog::CatalogErrorKind::ExifTool, "exiftool: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A 60-second deadline keeps every case clear of the time-out path.
    auto version = exiftool_version(fake(c.body), 60);
    if (c.version) {
      ASSERT_TRUE(version) << version.error().to_string();
      EXPECT_EQ(*version, *c.version);
    } else {
      ASSERT_FALSE(version);
      EXPECT_EQ(version.error().kind, c.kind);
      EXPECT_EQ(version.error().to_string(), c.error);
    }
  }
}

TEST_F(ExifToolVersionTest, AnExifToolThatHangsIsEndedAtTheDeadline) {
  const fs::path pid_file = dir() / "pid";
  // The script records its process id and then execs sleep, so that id belongs to the hanging
  // process. That process must be gone once the call returns after its 1-second deadline.
  auto version = exiftool_version(fake("echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n"), 1);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().kind, catalog::CatalogErrorKind::Other);
  EXPECT_EQ(version.error().to_string(), "timed out after 1s");
  const std::string pid = testing::read_text(pid_file);
  ASSERT_FALSE(pid.empty());
  // kill with signal 0 only checks whether the process exists; a non-zero result means it has been
  // ended.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the hung run does not outlive the call";
}

TEST_F(ExifToolVersionTest, AnExifToolThatCannotStartIsAnIoError) {
  // Neither the interpreter nor the script exists, so the run cannot start at all, and the error
  // kind is Io rather than ExifTool.
  auto version = exiftool_version(catalog::ExifToolCommand{dir() / "no-perl", dir() / "no-exiftool"});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().kind, catalog::CatalogErrorKind::Io);
}

}  // namespace
}  // namespace morvane::desktop
