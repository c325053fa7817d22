/*
 * Tests how a library folder is laid out and found. library_paths_for moves files with older names
 * to the current names, but only when nothing already sits at the new name. find_library_at looks
 * for the catalogue in the picked folder or in its library subfolder. resolve_library_target
 * decides where a new library will go. has_catalog_file accepts only a real file, or a link to
 * one, as a catalogue. Each case works in its own folder under the fixture's temporary directory.
 */
#include "morvane/desktop/library/library_folder.h"

#include <gtest/gtest.h>

#include "library/library_fixture.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;

using testing::LibraryTest;
using testing::make_catalogue;
using testing::read_text;
using testing::write_text;

class LibraryFolderTest : public LibraryTest {};

// Each case lists the files made beforehand, the files that must exist afterwards and the files
// that must be gone. The two cases with clashes show that nothing is moved when both old and new
// names are present.
TEST_F(LibraryFolderTest, OlderLayoutIsUpgradedOnlyWhereNothingWouldBeReplaced) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // made before
    std::vector<std::string> after;  // present after
    std::vector<std::string> gone;   // absent after
    const char* database;
  };
  const Case cases[] = {
      {"older names", {"catalog.sqlite", "catalog.sqlite-wal", "thumbnails/previews/p.webp", "thumbnails/t.webp"},
       {"library.sqlite", "library.sqlite-wal", "previews/p.webp", "thumbnails/t.webp"},
       {"catalog.sqlite", "catalog.sqlite-wal", "thumbnails/previews"},
       "library.sqlite"},
      {"both database names", {"catalog.sqlite", "library.sqlite"}, {"catalog.sqlite", "library.sqlite"}, {},
       "library.sqlite"},
      {"both preview folders", {"thumbnails/previews/a", "previews/b"}, {"thumbnails/previews/a", "previews/b"}, {},
       "library.sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir() / c.name;
    // Each file is written with its own relative path as its contents. That lets the final check
    // tell which file ended up under a new name.
    for (const auto& f : c.files) write_text(folder / f, f);
    const LibraryPaths paths = library_paths_for(folder);
    for (const auto& f : c.after) EXPECT_TRUE(fs::exists(folder / f)) << f;
    for (const auto& f : c.gone) EXPECT_FALSE(fs::exists(folder / f)) << f;
    // The returned paths always name the current layout, even when older names are left in place
    // because of a clash.
    EXPECT_EQ(paths, (LibraryPaths{folder, folder / c.database, folder / "thumbnails", folder / "previews"}));
  }
  // The moved files keep their contents.
  EXPECT_EQ(read_text(dir() / "older names" / "library.sqlite-wal"), "catalog.sqlite-wal");
}

TEST_F(LibraryFolderTest, FindsALibraryInThePickedFolderOrItsSubfolder) {
  // These set up a catalogue in the subfolder only, in both places, under the older name only, a
  // non-database file, and a folder named like the catalogue.
  make_catalogue(dir() / "sub-only" / kLibrarySubfolderName / kLibraryDatabaseName);
  make_catalogue(dir() / "both" / kLibraryDatabaseName);
  make_catalogue(dir() / "both" / kLibrarySubfolderName / kLibraryDatabaseName);
  make_catalogue(dir() / "older" / kOlderDatabaseName);
  write_text(dir() / "garbage" / kLibraryDatabaseName, "this is not a database, not at all, not even close!!");
  fs::create_directories(dir() / "folder-named" / kLibraryDatabaseName);

  struct Case {
    fs::path picked;
    fs::path found;      // empty when an error is expected
    std::string error;
  };
  const Case cases[] = {
      {dir() / "sub-only", dir() / "sub-only" / kLibrarySubfolderName, ""},
      {dir() / "both", dir() / "both", ""},
      {dir() / "older", dir() / "older", ""},
      {"relative/path", {}, "choose an absolute folder path"},
      {dir() / "empty", {}, "no Morvane library found in " + (dir() / "empty").string() + " (looked for library.sqlite)"},
      {dir() / "folder-named", {},
       "no Morvane library found in " + (dir() / "folder-named").string() + " (looked for library.sqlite)"},
      {dir() / "garbage", {}, "library.sqlite is not a usable catalog: database error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picked);
    auto found = find_library_at(c.picked);
    // An empty expected folder means an error is expected. Only the start of the message is
    // compared, because the garbage case goes on with text from the database layer.
    if (c.found.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().to_string().substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->folder, c.found);
    EXPECT_EQ(found->database, c.found / kLibraryDatabaseName);
    // Finding a library creates its thumbnails folder if it is missing but leaves the previews
    // folder absent.
    EXPECT_TRUE(fs::is_directory(found->thumbnails));
    EXPECT_FALSE(fs::exists(found->previews));
  }
}

// Empty, not yet existing, and existing library folders are used as they are, with the flag false.
// A folder holding other things gets the library subfolder and the flag true. That includes a
// folder with a directory named like the catalogue.
TEST_F(LibraryFolderTest, ResolvesWhereANewLibraryGoes) {
  fs::create_directories(dir() / "empty");
  write_text(dir() / "busy" / "notes.txt", "x");
  write_text(dir() / "a-file", "x");
  make_catalogue(dir() / "library" / kLibraryDatabaseName);
  fs::create_directories(dir() / "db-folder" / kLibraryDatabaseName);

  struct Case {
    fs::path picked;
    std::optional<LibraryTarget> target;
    std::string error;
  };
  const Case cases[] = {
      {dir() / "empty", LibraryTarget{dir() / "empty", false}, ""},
      {dir() / "busy", LibraryTarget{dir() / "busy" / kLibrarySubfolderName, true}, ""},
      {dir() / "not-yet", LibraryTarget{dir() / "not-yet", false}, ""},
      {dir() / "library", LibraryTarget{dir() / "library", false}, ""},
      {dir() / "db-folder", LibraryTarget{dir() / "db-folder" / kLibrarySubfolderName, true}, ""},
      {dir() / "a-file", std::nullopt, "not a folder: " + (dir() / "a-file").string()},
      {"some/where", std::nullopt, "choose an absolute folder path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picked);
    auto target = resolve_library_target(c.picked);
    if (!c.target) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(target) << target.error().to_string();
      EXPECT_EQ(*target, *c.target);
    }
  }
}

// A directory named like the catalogue does not count, and neither does a dangling link. A link to
// a file counts, here under the older catalogue name.
TEST_F(LibraryFolderTest, OnlyAFileCountsAsACatalogue) {
  fs::create_directories(dir() / "folder" / kLibraryDatabaseName);
  write_text(dir() / "target.sqlite", "");
  fs::create_directories(dir() / "linked");
  fs::create_symlink(dir() / "target.sqlite", dir() / "linked" / kOlderDatabaseName);
  fs::create_directories(dir() / "dangling");
  fs::create_symlink(dir() / "nowhere", dir() / "dangling" / kLibraryDatabaseName);
  EXPECT_FALSE(has_catalog_file(dir() / "folder"));
  EXPECT_TRUE(has_catalog_file(dir() / "linked"));
  EXPECT_FALSE(has_catalog_file(dir() / "dangling"));
}

}  // namespace
}  // namespace morvane::desktop
