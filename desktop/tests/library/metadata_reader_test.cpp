// Metadata reads through the real ExifTool: the one-run batch agrees with
// ExifTool's own JSON for the same files field by field, whatever their
// names; the capture-time rules on files written by ExifTool, under
// TZ=Europe/Berlin; the failures (no output, a stopped ExifTool past its
// deadline); and the grouped tag dump.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "library/library_fixture.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/exiftool/exiftool_session.h"
#include "morvane/desktop/library/metadata_reader.h"
#include "support/media_tools.h"

namespace morvane::desktop {
namespace {

using catalog::CatalogErrorKind;
using catalog::MediaMetadata;
using testing::LibraryTest;
namespace fs = std::filesystem;

// Builds the epoch milliseconds of a UTC calendar time; timegm reads the fields as UTC, so the
// result stays the same after a test sets TZ. Example: utc_ms(2023, 5, 1, 10, 34, 56, 250) is
// 12:34:56.250 at +02:00 on that day.
std::int64_t utc_ms(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

// Prints the listed fields of a metadata record as one JSON line for failure messages; put skips
// any field whose optional is empty, so only set values appear.
std::string describe(const MediaMetadata& m) {
  nlohmann::json j;
  auto put = [&](const char* k, const auto& v) {
    if (v) j[k] = *v;
  };
  put("taken_at", m.taken_at), put("taken_source", m.taken_source), put("width", m.width), put("height", m.height);
  put("orientation", m.orientation), put("duration_secs", m.duration_secs), put("make", m.make);
  put("gps_lat", m.gps_lat), put("mime_type", m.mime_type), put("quality", m.quality), put("error", m.error);
  return j.dump();
}

// ExifTool's own answer for one file, asked the way a person would: the
// same tags, numeric values, one file per run.
MediaMetadata exiftool_reference(const std::string& argument) {
  // -j asks for JSON, -n for numeric values instead of printed ones, -q for quiet output; both
  // charset options read and write names and EXIF text as UTF-8.
  std::vector<std::string> args = {"-j", "-n", "-q", "-charset", "filename=UTF8", "-charset", "exif=UTF8"};
  // Each tag the batch reads is asked for by name with a leading "-", so the reference covers the
  // same fields.
  for (std::string_view tag : catalog::exiftool_metadata_tags()) args.push_back("-" + std::string(tag));
  args.push_back(argument);
  auto out = catalog::run_tool({"/usr/bin/exiftool", args}, std::nullopt, 60);
  EXPECT_TRUE(out);
  // An empty record is returned on failure so the caller's comparison fails and reports, instead
  // of parsing missing output.
  if (!out) return {};
  const auto doc = nlohmann::json::parse(out->standard_output);
  // One file per run, so the JSON array must hold exactly one object.
  EXPECT_EQ(doc.size(), 1u) << argument;
  // Converting with metadata_from_tags gives a MediaMetadata that can be compared with the batch
  // entry by ==.
  return catalog::metadata_from_tags(doc.at(0));
}

// Runs the body with the working folder set to `dir`, then goes back.
class WorkingFolder {
 public:
  // The old folder is saved before the change; the destructor restores it even when an ASSERT
  // leaves the test early.
  explicit WorkingFolder(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingFolder() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

class MetadataBatchTest : public LibraryTest {};

TEST_F(MetadataBatchTest, OneRunAgreesWithExifToolForEveryNameAndLeavesUnsendableNamesOut) {
  const fs::path source = dir() / "card.jpg";
  testing::make_picture(source, 64, 48);
  // "C:" is an ordinary folder name here, so "C:/Photos/a.jpg" is a relative path two folders
  // deep.
  fs::create_directories(dir() / "C:" / "Photos");

  // Relative names are the hard ones: ExifTool would read "-x" as an option,
  // drop "#x" as a comment and trim " x".
  const std::vector<std::string> sendable = {
      "dated.jpg", "photo.heic", "clip.mp4", "with space é.jpg", "-dash.jpg", "#hash.jpg", " lead.jpg",
      "C:/Photos/a.jpg", "a\\b.jpg"};
  // The two names with a line break are made on disk too, but they are asked for only as
  // unsendable names, never as sendable ones.
  for (const char* name : {"dated.jpg", "with space é.jpg", "-dash.jpg", "#hash.jpg", " lead.jpg",
                                  "C:/Photos/a.jpg", "a\\b.jpg", "bad\nname.jpg", "bad\rname.jpg"}) {
    fs::copy_file(source, dir() / name);
  }
  // A name of raw bytes, the third name the batch must leave out.
  fs::copy_file(source, dir() / std::string("\xff\xfe.jpg"));
  // 12:34:56 at +02:00 with SubSecTimeOriginal 25 is checked below as 10:34:56.250 UTC.
  testing::write_tags(dir() / "dated.jpg", {"-DateTimeOriginal=2023:05:01 12:34:56", "-OffsetTimeOriginal=+02:00",
                                            "-SubSecTimeOriginal=25", "-Make=Morvane", "-GPSLatitude=47.5",
                                            "-GPSLatitudeRef=N"});
  testing::make_picture(dir() / "card.png", 64, 48);
  // heif-enc turns the PNG into a real HEIC file at quality 60.
  testing::run_fixture_tool("/usr/bin/heif-enc", {"-q", "60", "-o", (dir() / "photo.heic").string(),
                                                  (dir() / "card.png").string()});
  // 04:05:06 at -05:00 is 09:05:06 UTC, checked below.
  testing::write_tags(dir() / "photo.heic", {"-DateTimeOriginal=2022:02:03 04:05:06", "-OffsetTimeOriginal=-05:00"});
  testing::make_video(dir() / "clip.mp4", 1.0);

  // From here on the relative names resolve inside dir(), until `here` is destroyed when the test
  // ends.
  WorkingFolder here(dir());
  // asked holds the nine sendable names, then one absolute name, then three unsendable ones:
  // thirteen paths.
  std::vector<fs::path> asked(sendable.begin(), sendable.end());
  asked.push_back(dir() / "with space é.jpg");  // the same file again, by its absolute name
  for (const char* unsendable : {"bad\nname.jpg", "bad\rname.jpg", "\xff\xfe.jpg"}) asked.emplace_back(unsendable);

  auto batch = read_metadata_batch(testing::system_exiftool(), asked);
  ASSERT_TRUE(batch) << batch.error().to_string();
  // Ten entries: each sendable name plus the absolute one, which gets its own key although it
  // names a file already asked for; the three unsendable names add none.
  EXPECT_EQ(batch->size(), sendable.size() + 1);
  for (const std::string& name : sendable) {
    SCOPED_TRACE(name);
    const auto found = batch->find(fs::path(name));
    ASSERT_NE(found, batch->end());
    // The "./" prefix makes ExifTool see each name as a path, so "-dash.jpg", "#hash.jpg" and "
    // lead.jpg" reach it unchanged.
    const MediaMetadata reference = exiftool_reference("./" + name);
    EXPECT_EQ(found->second, reference) << describe(found->second) << "\n" << describe(reference);
    EXPECT_EQ(found->second.error, std::nullopt);
  }
  // The absolute key must hold what ExifTool reports for the absolute name.
  EXPECT_EQ(batch->at(dir() / "with space é.jpg"), exiftool_reference((dir() / "with space é.jpg").string()));
  for (const char* unsendable : {"bad\nname.jpg", "bad\rname.jpg", "\xff\xfe.jpg"}) {
    EXPECT_FALSE(batch->contains(fs::path(unsendable))) << unsendable;
  }

  // Beyond agreeing with ExifTool, the dated file must hold these values outright.
  const MediaMetadata& dated = batch->at("dated.jpg");
  // 12:34:56 at +02:00 is 10:34:56 UTC; SubSecTimeOriginal 25 means 0.25 s, so 250 ms.
  EXPECT_EQ(dated.taken_at, utc_ms(2023, 5, 1, 10, 34, 56, 250));
  EXPECT_EQ(dated.taken_source, "SubSecDateTimeOriginal");
  EXPECT_EQ(dated.make, "Morvane");
  EXPECT_EQ(dated.gps_lat, 47.5);
  EXPECT_EQ(batch->at("photo.heic").taken_at, utc_ms(2022, 2, 3, 9, 5, 6));
  EXPECT_EQ(batch->at("photo.heic").mime_type, "image/heic");
  EXPECT_EQ(batch->at("clip.mp4").taken_at, utc_ms(2023, 5, 1, 12, 34, 56));
  EXPECT_EQ(batch->at("clip.mp4").duration_secs, 1.0);
  // Keys are compared as paths: "./x" and "x" differ, "a//b" and "a/b" do not.
  EXPECT_TRUE(batch->contains(fs::path("C:") / "Photos" / "a.jpg"));
  // Repeated separators collapse when paths are compared element by element, so this finds the
  // same key as "C:/Photos/a.jpg".
  EXPECT_TRUE(batch->contains(fs::path("C://Photos/a.jpg")));
}

// The capture-time examples on real files, read in Europe/Berlin (summer
// time in May: UTC+2).
TEST_F(MetadataBatchTest, CaptureTimeAndRangeRulesOnFilesWrittenByExifTool) {
  // Overwrites TZ and reloads it with tzset, so local times without a zone are read as Berlin time
  // in this process.
  ASSERT_EQ(::setenv("TZ", "Europe/Berlin", 1), 0);
  ::tzset();
  // A file name, the tags written into it, and the capture time and source tag expected; nullopt
  // means none at all.
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    std::optional<std::int64_t> taken_at;
    std::optional<std::string> source;
  };
  // 12:34:56 Berlin summer time (UTC+2) is 10:34:56 UTC.
  const std::int64_t berlin_noon = utc_ms(2023, 5, 1, 10, 34, 56);
  // Worked cases: a zoneless CreateDate is read as Berlin local time; an all-zero DateTimeOriginal
  // gives way to CreateDate; a date with no time is Berlin midnight, 22:00 UTC the day before;
  // +14:00 turns 12:34:56 into 22:34:56 UTC on 30 April; with +15:00 rejected the time is read as
  // Berlin local; a 1904-01-01 date yields no time and no source. "-n" makes ExifTool write each
  // value as given, without converting the input.
  const std::vector<Case> cases = {
      // ExifTool composes SubSecDateTimeOriginal from the date and its zone.
      {"zone.jpg", {"-DateTimeOriginal=2023:05:01 12:34:56", "-OffsetTimeOriginal=+02:00"}, berlin_noon,
       "SubSecDateTimeOriginal"},
      {"subsec.jpg",
       {"-DateTimeOriginal=2023:05:01 12:34:56", "-OffsetTimeOriginal=+02:00", "-SubSecTimeOriginal=25"},
       berlin_noon + 250, "SubSecDateTimeOriginal"},
      {"create-local.jpg", {"-CreateDate=2023:05:01 12:34:56"}, berlin_noon, "CreateDate"},
      {"zero-date.jpg", {"-n", "-DateTimeOriginal=0000:00:00 00:00:00", "-CreateDate=2023:05:01 12:34:56"},
       berlin_noon, "CreateDate"},
      {"epoch-1904.jpg", {"-n", "-DateTimeOriginal=1904:01:01 00:00:00"}, std::nullopt, std::nullopt},
      {"date-only.jpg", {"-n", "-DateTimeOriginal=2023:05:01"}, utc_ms(2023, 4, 30, 22, 0, 0), "DateTimeOriginal"},
      {"plus14.jpg", {"-DateTimeOriginal=2023:05:01 12:34:56", "-OffsetTimeOriginal=+1400"},
       utc_ms(2023, 4, 30, 22, 34, 56), "SubSecDateTimeOriginal"},
      // +15:00 is no zone: neither in the composed date nor in its zone tag.
      {"plus15.jpg", {"-n", "-DateTimeOriginal=2023:05:01 12:34:56", "-OffsetTimeOriginal=+15:00"}, berlin_noon,
       "SubSecDateTimeOriginal"},
  };
  // One base picture is copied for every case, so the files differ only in the tags written.
  const fs::path card = dir() / "card.jpg";
  testing::make_picture(card, 32, 24);
  std::vector<fs::path> paths;
  for (const Case& c : cases) {
    fs::copy_file(card, dir() / c.name);
    testing::write_tags(dir() / c.name, c.tags);
    paths.push_back(dir() / c.name);
  }
  const fs::path ranges = dir() / "ranges.jpg";
  fs::copy_file(card, ranges);
  // Orientation 9 lies outside EXIF's 1 to 8 and latitude 91 beyond 90, so both must be dropped;
  // longitude 12 and direction 360 lie in range and stay.
  testing::write_tags(ranges, {"-n", "-Orientation=9", "-GPSLatitude=91", "-GPSLongitude=12", "-GPSImgDirection=360"});
  paths.push_back(ranges);
  const fs::path video = dir() / "clip.mp4";  // CreateDate 2023:05:01 12:34:56, which videos keep in UTC
  testing::make_video(video, 1.0);
  paths.push_back(video);

  auto batch = read_metadata_batch(testing::system_exiftool(), paths);
  ASSERT_TRUE(batch) << batch.error().to_string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys match the absolute paths asked for.
    const MediaMetadata& m = batch->at(dir() / c.name);
    EXPECT_EQ(m.taken_at, c.taken_at);
    EXPECT_EQ(m.taken_source, c.source);
  }
  const MediaMetadata& r = batch->at(ranges);
  EXPECT_EQ(r.orientation, std::nullopt);
  EXPECT_EQ(r.gps_lat, std::nullopt);
  EXPECT_EQ(r.gps_lon, 12.0);
  EXPECT_EQ(r.gps_img_direction, 360.0);
  EXPECT_EQ(r.mime_type, "image/jpeg");
  // The video's 12:34:56 is taken as UTC, unlike create-local.jpg, whose identical wall time
  // becomes 10:34:56 UTC under TZ=Europe/Berlin.
  EXPECT_EQ(batch->at(video).taken_at, utc_ms(2023, 5, 1, 12, 34, 56));
  EXPECT_EQ(batch->at(video).taken_source, "CreateDate");
}

TEST_F(MetadataBatchTest, ExifToolThatPrintsNothingFailsWithItsStatusAndMessage) {
  // With only a missing file ExifTool prints nothing on standard output and exits with status 1,
  // so the whole batch fails.
  auto batch = read_metadata_batch(testing::system_exiftool(), std::vector<fs::path>{dir() / "missing.jpg"});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().kind, CatalogErrorKind::ExifTool);
  // rfind(prefix, 0) == 0 checks that the text starts with the prefix; ExifTool's own message
  // follows it.
  EXPECT_EQ(batch.error().text.rfind("no output (status exit code: 1): ", 0), 0u) << batch.error().text;
  EXPECT_NE(batch.error().text.find("File not found"), std::string::npos) << batch.error().text;

  // A file ExifTool answers with an error still gets its record, beside
  // the files it read, whatever the exit status.
  testing::write_text(dir() / "empty.jpg", "");
  testing::make_picture(dir() / "fine.jpg", 16, 16);
  // empty.jpg is answered with an error, fine.jpg is read, gone.jpg does not exist.
  auto mixed = read_metadata_batch(testing::system_exiftool(),
                                   std::vector<fs::path>{dir() / "empty.jpg", dir() / "fine.jpg", dir() / "gone.jpg"});
  ASSERT_TRUE(mixed) << mixed.error().to_string();
  // Two entries: gone.jpg has none, while empty.jpg keeps a record carrying ExifTool's error text.
  EXPECT_EQ(mixed->size(), 2u);
  ASSERT_TRUE(mixed->contains(dir() / "empty.jpg"));
  EXPECT_EQ(mixed->at(dir() / "empty.jpg").error, "File is empty");
  EXPECT_EQ(mixed->at(dir() / "fine.jpg").mime_type, "image/jpeg");

  // Nothing that can be sent: no run, no entries.
  auto none = read_metadata_batch(testing::system_exiftool(), std::vector<fs::path>{"bad\nname.jpg"});
  // Only an unsendable name: the call succeeds with an empty map.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// True once the process no longer exists or is a zombie. kill with signal 0 only tests for the
// process; ESRCH means no such process, and any other failure counts as not gone.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A killed process whose parent died too may wait as a zombie for a
  // reaper; it runs no more.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows the last ')' of the command name, which may itself hold ')' or
  // spaces; in "12 (exiftool) Z ..." it sits two characters past it. An unreadable stat file
  // leaves the line empty and gives false.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// A SIGKILL takes effect when the process next runs, which on a busy
// machine can be a moment after the kill returned.
bool process_ends(pid_t pid) {
  // Polls every 10 ms, 500 times: about five seconds before giving up.
  for (int i = 0; i < 500; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An ExifTool that stops itself (SIGSTOP) after starting a helper in its
// own process group: the deadline ends the whole group.
TEST_F(MetadataBatchTest, StoppedExifToolTimesOutAndItsProcessGroupIsGone) {
  // The wrapper forks a helper that sleeps for 1000 s, writes "wrapper-pid helper-pid" into a pids
  // file beside itself, then stops itself with SIGSTOP, so exec is never reached and the read can
  // only end at its deadline.
  const fs::path wrapper = dir() / "exiftool";
  testing::write_text(wrapper,
                      "#!/usr/bin/perl\n"
                      "use File::Basename;\n"
                      "my $helper = fork();\n"
                      "if ($helper == 0) { sleep 1000; exit 0; }\n"
                      "open(my $f, '>', dirname($0) . \"/pids\") or die;\n"
                      "print $f \"$$ $helper\\n\"; close($f);\n"
                      "kill 'STOP', $$;\n"
                      "exec '/usr/bin/exiftool', @ARGV;\n");
  // owner_all replaces the mode with read, write and execute for the owner, so the script can be
  // run.
  fs::permissions(wrapper, fs::perms::owner_all);
  // MORVANE_EXIFTOOL names the wrapper and PATH is fixed, so the lookup must pick the wrapper, as
  // the check of location->script confirms.
  const auto location =
      catalog::find_exiftool({}, base::fixed_env({{"MORVANE_EXIFTOOL", wrapper.string()}, {"PATH", "/usr/bin:/bin"}}));
  ASSERT_TRUE(location);
  ASSERT_EQ(location->script, wrapper);
  const fs::path picture = dir() / "p.jpg";
  testing::make_picture(picture, 16, 16);

  struct Call {
    const char* name;
    std::function<catalog::CatalogError()> run;
    std::string text;
  };
  // The batch gets a 2-second deadline and the dump a 1-second one, and each error text names its
  // own limit.
  const std::vector<Call> calls = {
      {"batch",
       [&] { return read_metadata_batch(*location, std::vector<fs::path>{picture}, 2).error(); },
       "timed out after 2s"},
      {"dump", [&] { return read_all_tags(*location, picture.string(), 1).error(); }, "timed out after 1s"},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    // A pids file left by the previous call is removed, so reading it proves this call's wrapper
    // ran.
    fs::remove(dir() / "pids");
    const catalog::CatalogError error = call.run();
    EXPECT_EQ(error.kind, CatalogErrorKind::ExifTool);
    EXPECT_EQ(error.text, call.text);
    std::ifstream pids(dir() / "pids");
    pid_t wrapper_pid = 0, helper_pid = 0;
    ASSERT_TRUE(pids >> wrapper_pid >> helper_pid) << "the wrapper ran";
    // Both the stopped wrapper and the sleeping helper must end: the deadline kills the helper
    // too, since it shares the wrapper's process group.
    EXPECT_TRUE(process_ends(wrapper_pid));
    EXPECT_TRUE(process_ends(helper_pid));
  }
}

class TagDumpTest : public LibraryTest {};

TEST_F(TagDumpTest, GroupsEveryTagOfARealFileAndCutsLongValues) {
  // A name that starts with a dash and holds " #", read relative to the working folder.
  const fs::path picture = dir() / "-dash #1.jpg";
  testing::make_picture(picture, 40, 30);
  std::string long_text;
  // 700 characters, past the 600-character limit on a shown value.
  for (int i = 0; i < 700; ++i) long_text += "é";
  // Writing Keywords twice stores two keywords, shown below as one value "one, two".
  testing::write_tags(picture, {"-ImageDescription=" + long_text, "-Make=Morvane", "-Keywords=one",
                                "-Keywords=two"});

  WorkingFolder here(dir());
  auto groups = read_all_tags(testing::system_exiftool(), "-dash #1.jpg");
  ASSERT_TRUE(groups) << groups.error().to_string();
  std::map<std::string, std::map<std::string, std::string>> by_group;
  // Each group may appear only once, and its tags must be sorted by name.
  for (const MetadataGroup& g : *groups) {
    EXPECT_FALSE(by_group.contains(g.name)) << "one entry per group: " << g.name;
    EXPECT_TRUE(std::is_sorted(g.tags.begin(), g.tags.end(),
                               [](const MetadataTag& a, const MetadataTag& b) { return a.name < b.name; }))
        << g.name;
    for (const MetadataTag& t : g.tags) by_group[g.name][t.name] = t.value;
  }
  EXPECT_EQ(by_group["System"]["FileName"], "-dash #1.jpg");
  EXPECT_EQ(by_group["IFD0"]["Make"], "Morvane");
  std::string cut;
  for (int i = 0; i < 600; ++i) cut += "é";
  // Cut after 600 characters, not bytes, with "..." appended.
  EXPECT_EQ(by_group["IFD0"]["ImageDescription"], cut + "...");
  EXPECT_EQ(by_group["IPTC"]["Keywords"], "one, two");
  // SourceFile is left out of every group.
  for (const auto& [group, tags] : by_group) EXPECT_FALSE(tags.contains("SourceFile")) << group;

  // The JSON page keeps the groups' order and carries each group's name and the values of its
  // tags.
  const nlohmann::json page = metadata_groups_json(*groups);
  ASSERT_EQ(page.size(), groups->size());
  EXPECT_EQ(page[0]["name"], (*groups)[0].name);
  EXPECT_EQ(page[0]["tags"][0]["value"], (*groups)[0].tags[0].value);

  // A name with a line break is refused with an ExifTool error.
  auto refused = read_all_tags(testing::system_exiftool(), "line\nbreak.jpg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CatalogErrorKind::ExifTool);
  // The dump's message starts with "no output: ", without the exit status the batch reports.
  auto missing = read_all_tags(testing::system_exiftool(), (dir() / "missing.jpg").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text.rfind("no output: ", 0), 0u) << missing.error().text;
}

// Shapes ExifTool itself never prints (a name without a group, values of
// every JSON kind), given as answer texts.
TEST(TagDumpAnswer, GroupsNamesAndWritesValues) {
  struct Case {
    const char* name;
    const char* answer;
    std::vector<MetadataGroup> groups;
  };
  // Worked cases: nlohmann::json keeps object members sorted by key bytes, so File:Kind,
  // File:Size, IFD0:Make, IFD0:Model, Loose and SourceFile come in that order; groups follow the
  // first tag met, a name without a colon lands in "Other", and SourceFile is dropped. null, 3 and
  // true become "null", "3" and "true"; arrays join with ", "; objects print compact with sorted
  // keys; "G:x:y" splits at its first colon into group G and name "x:y". Only the first array
  // element is read, and an empty array or a first element that is no object gives no groups.
  const std::vector<Case> cases = {
      {"members in byte order, groups by first tag",
       R"([{"SourceFile":"x","IFD0:Model":"M","File:Size":3,"IFD0:Make":"K","Loose":true,"File:Kind":null}])",
       {{"File", {{"Kind", "null"}, {"Size", "3"}}}, {"IFD0", {{"Make", "K"}, {"Model", "M"}}},
        {"Other", {{"Loose", "true"}}}}},
      {"arrays joined, objects compact, a value split at its first colon",
       R"([{"G:List":["a",1.5,{"k":[1]}],"G:Obj":{"b":2,"a":"x"},"G:Time":"12:30:00","G:x:y":"z"}])",
       {{"G", {{"List", "a, 1.5, {\"k\":[1]}"}, {"Obj", "{\"a\":\"x\",\"b\":2}"}, {"Time", "12:30:00"},
               {"x:y", "z"}}}}},
      {"empty texts in an array keep their places", R"([{"G:L":["","b",""]}])", {{"G", {{"L", ", b, "}}}}},
      {"only the first element counts", R"([{"A:b":"1"},{"C:d":"2"}])", {{"A", {{"b", "1"}}}}},
      {"an empty array", "[]", {}},
      {"a first element that is no object", R"([1,{"A:b":"1"}])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto groups = metadata_groups_from_answer(c.answer);
    ASSERT_TRUE(groups) << groups.error().to_string();
    EXPECT_EQ(*groups, c.groups);
  }
  // A top-level object, text after the JSON and text that is no JSON each fail with a Json error.
  for (const char* bad : {"{\"A:b\":1}", "[{}] trailing", "not json"}) {
    auto groups = metadata_groups_from_answer(bad);
    ASSERT_FALSE(groups) << bad;
    EXPECT_EQ(groups.error().kind, CatalogErrorKind::Json) << bad;
  }
  // The limit counts characters, not bytes: exactly 600 stays whole.
  std::string exact(600, 'x');
  auto whole = metadata_groups_from_answer("[{\"A:b\":\"" + exact + "\"}]");
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)[0].tags[0].value, exact);
}

}  // namespace
}  // namespace morvane::desktop
