// Marking files in work to be skipped, by path text and by uuid.
#include "morvane/catalog/scan_control/in_flight_files.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace morvane::catalog {
namespace {

// path -> skip mark of every file in work, as the heartbeat reads them.
std::map<std::string, bool> marks(const InFlightFiles& files) {
  std::map<std::string, bool> out;
  for (const auto& row : in_flight_file_rows(files)) out[row.path] = row.skip_requested;
  return out;
}

// Exact, case-sensitive whole-uuid matching is pinned down here. A path, a prefix or a different
// letter case finds nothing. An empty uuid also misses /m/c.png, whose uuid is empty.
TEST(InFlightFilesTest, SkipByUuidMarksOnlyTheFileWithExactlyThatUuid) {
  struct Case {
    const char* name;
    std::string uuid;
    bool found;
    std::vector<std::string> marked;  // paths
  };
  const std::vector<Case> cases = {
      {"the file's uuid", "0f3c-aa", true, {"/m/a.jpg"}},
      {"another file's uuid", "7d21-bb", true, {"/m/b.mov"}},
      {"a uuid in another case", "0F3C-AA", false, {}},
      {"a path is not a uuid", "/m/a.jpg", false, {}},
      {"a prefix of a uuid", "0f3c", false, {}},
      {"empty names no file, not the file without a uuid", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh set, so a mark left by an earlier case cannot leak into a later
    // one.
    InFlightFiles files;
    files.insert(std::make_shared<InFlightFile>("/m/a.jpg", "0f3c-aa", 10));
    files.insert(std::make_shared<InFlightFile>("/m/b.mov", "7d21-bb", 20));
    files.insert(std::make_shared<InFlightFile>("/m/c.png", "", 30));
    EXPECT_EQ(request_skip_in_flight_file_by_uuid(files, c.uuid), c.found);
    // Every path starts unmarked and only the listed ones flip to true, so a stray mark on any
    // other file fails the map comparison.
    std::map<std::string, bool> expected = {{"/m/a.jpg", false}, {"/m/b.mov", false}, {"/m/c.png", false}};
    for (const auto& path : c.marked) expected[path] = true;
    EXPECT_EQ(marks(files), expected);
  }
}

TEST(InFlightFilesTest, AFileWhoseWorkEndedIsNoLongerReachedByItsUuidOrPath) {
  InFlightFiles files;
  auto file = std::make_shared<InFlightFile>("/m/a.jpg", "0f3c-aa", 10);
  {
    // The no-op deleter lets the guard hold a shared_ptr to the stack-owned set without deleting
    // it. `files` outlives the guard.
    InFlightGuard working(std::shared_ptr<InFlightFiles>(&files, [](InFlightFiles*) {}), file);
    ASSERT_TRUE(request_skip_in_flight_file_by_uuid(files, "0f3c-aa"));
    EXPECT_TRUE(file->skip_requested.load());
  }
  // Destroying the guard removed the entry, so lookups by both uuid and path now return false.
  EXPECT_EQ(files.size(), 0u);
  EXPECT_FALSE(request_skip_in_flight_file_by_uuid(files, "0f3c-aa"));
  EXPECT_FALSE(request_skip_in_flight_file(files, "/m/a.jpg"));
}

}  // namespace
}  // namespace morvane::catalog
