// The persistent ExifTool session against the real exiftool: one process
// serves many files, a hung or dead process costs one failed request and is
// replaced, cancellation and unsafe paths are handled, and the parsed values
// agree with what `exiftool -j -n` prints for the same files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exiftool/media_fixtures.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/exiftool/exiftool_session.h"
#include "morvane/catalog/metadata/media_metadata.h"
#include "morvane/catalog/scan_control/scan_context.h"
#include "morvane/catalog/tools/tool_location.h"
#include "wait_helpers.h"

namespace morvane::catalog {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::run_fixture_tool;

// Looks ExifTool up under the resource root. When it is missing, the test is marked failed but
// still gets a default command, so the fixture builds and later assertions report the failure.
ExifToolCommand real_exiftool() {
  auto found = find_exiftool(resource_root());
  EXPECT_TRUE(found.has_value()) << "exiftool is required (libimage-exiftool-perl)";
  return found.value_or(ExifToolCommand{});
}

// Looks the pid up among the ExifTool processes listed right now. A process that has been ended
// and reaped therefore counts as not running.
bool is_running(pid_t pid) {
  const auto ids = running_exiftool_process_ids();
  return std::find(ids.begin(), ids.end(), pid) != ids.end();
}

class ExifToolSessionTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder with one tagged JPEG. Later checks rely on these tags:
  // GPSLongitudeRef=W turns 11.5 into -11.5, and Orientation#=6 writes the raw number 6.
  void SetUp() override {
    auto dir = base::TempDir::create("exiftool-test");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    photo_ = dir_->path() / "photo.jpg";
    test::make_jpeg(photo_);
    test::write_tags(photo_, {"-DateTimeOriginal=2021:07:04 12:30:45", "-OffsetTimeOriginal=+02:00",
                              "-GPSLatitude=48.1", "-GPSLatitudeRef=N", "-GPSLongitude=11.5", "-GPSLongitudeRef=W",
                              "-Orientation#=6", "-Make=Morvane", "-Model=Test Cam", "-ISO=200", "-FNumber=2.8",
                              "-ExposureTime=1/250", "-SerialNumber=12345", "-ImageUniqueID=abc123"});
  }

  // Emplaced only after TempDir::create succeeds. It keeps the folder alive for the whole test.
  std::optional<base::TempDir> dir_;
  fs::path photo_;
};

// What `exiftool -j -n` says about a file, for the tags the session asks.
json exiftool_json(const fs::path& path) {
  // Runs a separate one-shot exiftool that asks for the same tags as the session. -j prints a JSON
  // array with one object per file, so element 0 is this file.
  const std::string out = run_fixture_tool("exiftool", {"-j", "-n", "-DateTimeOriginal", "-ImageWidth", "-ImageHeight",
                                                        "-Orientation", "-Duration", "-Make", "-Model", "-ISO",
                                                        "-FNumber", "-ExposureTime", "-GPSLatitude", "-GPSLongitude",
                                                        "-MIMEType", "-SerialNumber", "-ImageUniqueID",
                                                        "-JPEGQualityEstimate", path.string()});
  const json doc = json::parse(out);
  return doc.at(0);
}

template <class T>
void expect_same(const std::optional<T>& ours, const json& theirs, const char* tag) {
  // A tag that exiftool leaves out must be missing on our side too.
  if (!theirs.contains(tag)) {
    EXPECT_FALSE(ours.has_value()) << tag;
    return;
  }
  ASSERT_TRUE(ours.has_value()) << tag;
  if constexpr (std::is_same_v<T, std::string>) {
    // Our string is compared with exiftool's text, or with the JSON text when exiftool printed a
    // number. A numeric serial such as 12345 therefore compares as "12345".
    EXPECT_EQ(*ours, theirs[tag].is_string() ? theirs[tag].get<std::string>() : theirs[tag].dump()) << tag;
  } else {
    // Numeric fields of any type are widened to double before comparing.
    EXPECT_DOUBLE_EQ(static_cast<double>(*ours), theirs[tag].get<double>()) << tag;
  }
}

TEST_F(ExifToolSessionTest, OneProcessServesEveryFileAndAgreesWithExifTool) {
  const fs::path png = dir_->path() / "plain.png";
  const fs::path heic = dir_->path() / "pic.heic";
  const fs::path video = dir_->path() / "clip.mp4";
  const fs::path odd_dir = dir_->path() / "My Photos";
  // The name holds a space, an apostrophe, double quotes, non-ASCII bytes and a hash mark, to
  // check that the path reaches ExifTool intact.
  const fs::path odd = odd_dir / "it's \"quoted\" \xc3\xa9t\xc3\xa9 \xe5\x86\x99\xe7\x9c\x9f #1.jpg";
  test::make_png(png);
  test::make_heic(heic, dir_->path() / "heic-source.png");
  test::make_video(video);
  fs::create_directories(odd_dir);
  fs::copy_file(photo_, odd);

  ExifToolSession session(real_exiftool());
  // ExifTool starts lazily, on the first request.
  EXPECT_FALSE(session.process_id().has_value());

  std::optional<pid_t> pid;
  for (const fs::path& file : {photo_, png, heic, video, odd}) {
    SCOPED_TRACE(file.string());
    auto read = read_exiftool_metadata(session, file.string());
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    ASSERT_TRUE(read->has_value());
    const MediaMetadata& m = **read;
    ASSERT_TRUE(session.process_id().has_value());
    // The first request fixes the pid, and every later file must be served by that same process.
    if (!pid) pid = session.process_id();
    EXPECT_EQ(session.process_id(), pid) << "the same ExifTool serves every request";

    const json theirs = exiftool_json(file);
    expect_same(m.width, theirs, "ImageWidth");
    expect_same(m.height, theirs, "ImageHeight");
    expect_same(m.orientation, theirs, "Orientation");
    expect_same(m.duration_secs, theirs, "Duration");
    expect_same(m.make, theirs, "Make");
    expect_same(m.model, theirs, "Model");
    expect_same(m.iso, theirs, "ISO");
    expect_same(m.f_number, theirs, "FNumber");
    expect_same(m.exposure_time, theirs, "ExposureTime");
    expect_same(m.gps_lat, theirs, "GPSLatitude");
    expect_same(m.gps_lon, theirs, "GPSLongitude");
    expect_same(m.mime_type, theirs, "MIMEType");
    expect_same(m.camera_serial_number, theirs, "SerialNumber");
    expect_same(m.image_unique_id, theirs, "ImageUniqueID");
    EXPECT_FALSE(m.error.has_value());
  }
  // The process stays alive between requests.
  EXPECT_TRUE(is_running(*pid));

  // Values known from the fixtures themselves.
  const auto photo = read_exiftool_metadata(session, photo_.string()).value().value();
  // 12:30:45 at offset +02:00 is 10:30:45 UTC, which this millisecond count encodes.
  EXPECT_EQ(photo.taken_at, 1625394645000);  // 2021-07-04T10:30:45Z
  EXPECT_EQ(photo.taken_source, "SubSecDateTimeOriginal");  // ExifTool composes it from the date and its offset
  EXPECT_EQ(photo.gps_lon, -11.5);
  EXPECT_EQ(photo.orientation, 6);
  EXPECT_EQ(photo.camera_serial_number, "12345");
  // The copy under the odd name reads back exactly like the original.
  EXPECT_EQ(read_exiftool_metadata(session, odd.string()).value().value(), photo);
  const auto clip = read_exiftool_metadata(session, video.string()).value().value();
  // The clip's creation_time is set by make_video.
  EXPECT_EQ(clip.taken_at, 1577872800000);  // 2020-01-01T10:00:00Z: container dates are UTC
  EXPECT_EQ(clip.taken_source, "CreateDate");
  EXPECT_EQ(clip.mime_type, "video/mp4");
  ASSERT_TRUE(clip.duration_secs.has_value());
  EXPECT_NEAR(*clip.duration_secs, 2.0, 0.2);
  const auto still = read_exiftool_metadata(session, png.string()).value().value();
  EXPECT_EQ(still.quality, 100.0);
  EXPECT_EQ(read_exiftool_metadata(session, heic.string()).value().value().mime_type, "image/heic");

  // A file ExifTool cannot find prints no JSON: no record, not an error.
  const auto missing = read_exiftool_metadata(session, (dir_->path() / "missing.jpg").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(session.process_id(), pid);

  // Closing ends the process and clears its pid.
  close_exiftool_session(session);
  EXPECT_FALSE(session.process_id().has_value());
  EXPECT_FALSE(is_running(*pid));
}

TEST_F(ExifToolSessionTest, HungProcessFailsTheRequestAndIsReplaced) {
  ExifToolSession session(real_exiftool());
  ASSERT_TRUE(run_exiftool_request(session, photo_.string()).has_value());
  const pid_t hung = session.process_id().value();
  // SIGSTOP freezes ExifTool so it cannot answer the next request.
  ASSERT_EQ(::kill(hung, SIGSTOP), 0);
  session.set_answer_deadline(std::chrono::seconds(1));  // the default is 60 s

  // The request waits one second and fails. The session then ends and reaps the stopped process.
  const auto timed_out = run_exiftool_request(session, photo_.string());
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, CatalogErrorKind::ExifTool);
  EXPECT_EQ(timed_out.error().text, "exiftool session stopped: timed out waiting on channel");
  EXPECT_FALSE(session.process_id().has_value());
  EXPECT_FALSE(is_running(hung));
  // kill with signal 0 only checks that the pid exists, so it fails once the pid is reaped.
  EXPECT_NE(::kill(hung, 0), 0) << "the hung process was ended and reaped";

  // With the default deadline back, the next read starts a fresh ExifTool.
  session.set_answer_deadline(kExifToolAnswerDeadline);
  const auto again = read_exiftool_metadata(session, photo_.string());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->value().make, "Morvane");
  EXPECT_NE(session.process_id(), hung);
}

TEST_F(ExifToolSessionTest, ProcessThatDiedWhileIdleCostsOneRequest) {
  ExifToolSession session(real_exiftool());
  ASSERT_TRUE(run_exiftool_request(session, photo_.string()).has_value());
  const pid_t dead = session.process_id().value();
  // SIGKILL ends the process while the session is idle between requests.
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  // Wait until it is gone (it stays a zombie until the session reaps it).
  test_support::eventually([dead] {
    siginfo_t info{};
    // WNOWAIT reports the exit without reaping it, which leaves the zombie for the session to
    // collect.
    return ::waitid(P_PID, static_cast<id_t>(dead), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == dead;
  });

  const auto failed = run_exiftool_request(session, photo_.string());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, CatalogErrorKind::ExifTool);
  // Either text can come back, depending on whether the write or the read first notices the dead
  // process.
  EXPECT_TRUE(failed.error().text.starts_with("exiftool session closed: ") ||
              failed.error().text == "exiftool session stopped: channel is empty and sending half is closed")
      << failed.error().text;
  EXPECT_FALSE(session.process_id().has_value());

  // One failed request is the whole cost: the next request starts a new process.
  ASSERT_TRUE(run_exiftool_request(session, photo_.string()).has_value());
  EXPECT_NE(session.process_id(), dead);
}

TEST_F(ExifToolSessionTest, CancellationEndsTheRequestAndTheProcess) {
  ExifToolSession session(real_exiftool());
  ASSERT_TRUE(run_exiftool_request(session, photo_.string()).has_value());
  const pid_t first = session.process_id().value();
  // The stopped process keeps the next request waiting until the cancel flag is seen.
  ASSERT_EQ(::kill(first, SIGSTOP), 0);

  // The scope makes this context the one the request consults, so setting its flag cancels the
  // waiting request.
  ScanContext context{make_cancel_flag(), nullptr};
  ScanContextScope scope(context);
  // The flag is set from another thread after 300 ms, while the main thread is blocked in the
  // request.
  std::thread canceller([flag = context.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flag->store(true);
  });
  const auto waiting = run_exiftool_request(session, photo_.string());
  canceller.join();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(waiting.error().is_cancelled()) << waiting.error().to_string();
  EXPECT_FALSE(session.process_id().has_value());
  // Cancelling also ends the stopped process rather than leaving it behind.
  EXPECT_FALSE(is_running(first));

  // Cancelled before sending: nothing starts.
  const auto before = run_exiftool_request(session, photo_.string());
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(before.error().is_cancelled());
  EXPECT_FALSE(session.process_id().has_value());
}

TEST_F(ExifToolSessionTest, RefusesPathsExifToolCannotReceive) {
  ExifToolSession session(real_exiftool());
  const std::string base = (dir_->path() / "x").string();
  // ExifTool reads one argument per line, so a newline in a path would add an argument of its own,
  // such as -execute. A carriage return, an invalid UTF-8 byte and an empty path are refused as
  // well.
  for (const std::string& bad : {base + "\n-execute.jpg", base + "\r.jpg", base + "\xff.jpg", std::string()}) {
    const auto r = run_exiftool_request(session, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CatalogErrorKind::ExifTool);
    EXPECT_FALSE(session.process_id().has_value()) << "nothing was started or written";
  }
  ASSERT_TRUE(run_exiftool_request(session, photo_.string()).has_value());
  const pid_t pid = session.process_id().value();
  // The path is rejected before anything is written, so the running process is kept.
  EXPECT_FALSE(run_exiftool_request(session, base + "\n.jpg").has_value());
  EXPECT_EQ(session.process_id(), pid) << "a refused path leaves a running session alone";
}

TEST(ExifToolRequest, BytesOfOneRequest) {
  const std::string bytes = exiftool_request_bytes("/photos/a b.jpg");
  // The fixed header asks for JSON output, numeric values and quiet output. It also asks for the
  // {ready} text to be echoed to stdout after each command, and for UTF-8 in file names and tag
  // text.
  EXPECT_TRUE(bytes.starts_with("-j\n-n\n-q\n-echo3\n{ready}\n-charset\nfilename=UTF8\n-charset\nexif=UTF8\n"));
  EXPECT_EQ(std::string("-j\n-n\n-q\n-echo3\n{ready}\n-charset\nfilename=UTF8\n-charset\nexif=UTF8\n").size(), 66u);
  // The 9 header lines, the 44 tag lines, the path and -execute make 55 newlines.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 55);
  EXPECT_EQ(bytes.find('\r'), std::string::npos);
  EXPECT_TRUE(bytes.ends_with("\n-Error\n/photos/a b.jpg\n-execute\n"));
  // The sub-second date is requested just before the plain original date.
  EXPECT_NE(bytes.find("\n-SubSecDateTimeOriginal\n-DateTimeOriginal\n"), std::string::npos);
  // A relative name that ExifTool would take for an option or a comment is
  // anchored to the current folder.
  EXPECT_TRUE(exiftool_request_bytes("-ver").ends_with("\n./-ver\n-execute\n"));
  // A leading hash mark is anchored the same way.
  EXPECT_TRUE(exiftool_request_bytes("#1.jpg").ends_with("\n./#1.jpg\n-execute\n"));
}

TEST(ExifToolRequest, FileArgumentsFollowTheRequestRules) {
  // The list holds 44 tags, starting with the sub-second original date and ending with Error.
  EXPECT_EQ(exiftool_metadata_tags().size(), 44u);
  EXPECT_EQ(exiftool_metadata_tags().front(), "SubSecDateTimeOriginal");
  EXPECT_EQ(exiftool_metadata_tags().back(), "Error");
  struct Case {
    std::string path;
    std::optional<std::string> argument;
  };
  // Every relative path gets a ./ prefix, even a plain a/b.jpg or one with a leading space.
  // Absolute paths pass unchanged, and bad paths yield no argument.
  const std::vector<Case> cases = {
      {"/photos/a b.jpg", "/photos/a b.jpg"}, {"-ver", "./-ver"},     {"#1.jpg", "./#1.jpg"},
      {" lead.jpg", "./ lead.jpg"},           {"a/b.jpg", "./a/b.jpg"}, {"", std::nullopt},
      {"a\nb.jpg", std::nullopt},             {"a\rb.jpg", std::nullopt}, {"\xff.jpg", std::nullopt},
  };
  for (const Case& c : cases) {
    auto argument = exiftool_file_argument(c.path);
    EXPECT_EQ(argument.has_value(), c.argument.has_value()) << c.path;
    if (argument && c.argument) {
      EXPECT_EQ(*argument, *c.argument);
    } else if (!argument) {
      // Refused paths carry the ExifTool error kind.
      EXPECT_EQ(argument.error().kind, CatalogErrorKind::ExifTool) << c.path;
    }
  }
}

// ExifTool's answer framing, with a stand-in that prints chosen bytes: the
// real tool cannot be made to print invalid UTF-8 or a marker with a
// carriage return on demand.
TEST(ExifToolAnswer, EndMarkerAndDecoding) {
  const std::string script =
      "while IFS= read -r line; do [ \"$line\" = -execute ] || continue; "
      "printf '\\n[a\\377b]\\n{ready} x\\n  {ready} \\r\\n'; done";
  ExifToolSession session(ToolCommand{"sh", {"-c", script, "sh"}});
  const auto answer = run_exiftool_request(session, "/x.jpg");
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  // The answer stops before the padded line, which still counts as the end marker, while "{ready}
  // x" stays in the answer as text. The invalid byte comes back as a replacement sequence rather
  // than unchanged.
  EXPECT_EQ(*answer, "\n[a\xef\xbf\xbd" "b]\n{ready} x\n");
  const pid_t pid = session.process_id().value();
  ASSERT_TRUE(run_exiftool_request(session, "/y.jpg").has_value());
  // A well-framed answer keeps the process for the next request.
  EXPECT_EQ(session.process_id(), pid);
}

TEST(ExifToolAnswer, ToolThatExitsAfterReadingFailsEveryRequestCleanly) {
  ExifToolSession session(ToolCommand{"sh", {"-c", "read -r line; exit 0", "sh"}});
  // Both attempts fail with the same text and leave no process recorded.
  for (int i = 0; i < 2; ++i) {
    const auto r = run_exiftool_request(session, "/x.jpg");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "exiftool session stopped: channel is empty and sending half is closed");
    EXPECT_FALSE(session.process_id().has_value());
  }
}

TEST(ExifToolAnswer, MissingProgramCannotStart) {
  // The program path does not exist, so the process cannot be started.
  ExifToolSession session(ToolCommand{"/nonexistent/exiftool", {}});
  const auto r = run_exiftool_request(session, "/x.jpg");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CatalogErrorKind::ExifTool);
  EXPECT_TRUE(r.error().text.starts_with("cannot start exiftool: ")) << r.error().text;
  close_exiftool_session(session);  // never started: nothing to do
  EXPECT_FALSE(session.process_id().has_value());
}

// The processes whose parent is `parent`, found through /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only numeric /proc entries are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = base::read_file(entry.path() / "stat");
    if (!stat) continue;
    // "pid (name) state ppid ...": the name may hold anything, so read after
    // its last parenthesis.
    const auto close = stat->rfind(')');
    // After the last ')' come a space, the state letter and another space, so the parent pid
    // starts four characters on. In ") S 42 ..." that reads 42.
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    if (std::atol(stat->c_str() + close + 4) == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

std::string command_line(pid_t pid) {
  // cmdline separates arguments with NUL bytes. They are turned into spaces so a substring search
  // and failure messages work.
  auto text = base::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text) return {};
  std::replace(text->begin(), text->end(), '\0', ' ');
  return *text;
}

TEST(ScanChildren, EndWhenTheScanningProcessIsKilled) {
  auto dir = base::TempDir::create("killed-scan");
  ASSERT_TRUE(dir.has_value());
  const fs::path media = dir->path() / "media";
  fs::create_directories(media);
  // Many small distinct pictures keep the scan's ExifTool busy long enough
  // to be caught; two clips bring FFmpeg in.
  test::make_jpeg(dir->path() / "seed.jpg");
  // Each copy gets a different tail, so the 300 files all differ in their bytes.
  const auto seed = base::read_file(dir->path() / "seed.jpg");
  ASSERT_TRUE(seed.has_value());
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(base::atomic_write_file(media / fmt::format("p{:03}.jpg", i), *seed + fmt::format("tail {}", i)));
  }
  test::make_video(media / "a.mp4");
  test::make_video(media / "b.mp4");

  // The bench binary does the scanning, and its children are what this test watches.
  const fs::path bench = fs::path(MORVANE_BIN_DIR) / "morvane-scan-bench";
  ASSERT_TRUE(fs::exists(bench)) << bench;
  auto scan = base::ChildProcess::spawn(
      base::ProcessSpec{bench.string(), {"--data-dir", (dir->path() / "data").string(), media.string()}},
      base::StdinMode::Null);
  ASSERT_TRUE(scan.has_value()) << scan.error().message;
  const pid_t scanner = scan->pid();
  // Polls every 5 ms, for up to 120 s, until one child's command line mentions exiftool.
  const bool exiftool_seen = test_support::eventually(
      [&] {
        for (pid_t child : children_of(scanner)) {
          if (command_line(child).find("exiftool") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(5));
  ASSERT_TRUE(exiftool_seen) << "the scan never started ExifTool";

  // Held still while its children are listed, so none is started unseen.
  ASSERT_EQ(::kill(scanner, SIGSTOP), 0);
  const std::vector<pid_t> children = children_of(scanner);
  // SIGKILL gives the parent no chance to end its children itself.
  ASSERT_EQ(::kill(scanner, SIGKILL), 0);
  // A process killed by a signal is reported as 128 plus the signal number, which is 137 for
  // SIGKILL.
  EXPECT_EQ(scan->wait(), 128u + SIGKILL);

  // Every child listed before the kill must vanish within 5 s.
  const bool all_gone = test_support::eventually(
      [&] {
        return std::all_of(children.begin(), children.end(),
                           [](pid_t child) { return test_support::process_gone(child, std::chrono::milliseconds(0)); });
      },
      std::chrono::seconds(5));
  for (pid_t child : children) {
    // Leftover children are reported with their command line, then killed so they do not outlive
    // the test.
    if (!test_support::process_gone(child, std::chrono::milliseconds(0))) {
      ADD_FAILURE() << "still running: " << child << " " << command_line(child);
      ::kill(child, SIGKILL);
    }
  }
  EXPECT_TRUE(all_gone);
}

}  // namespace
}  // namespace morvane::catalog
