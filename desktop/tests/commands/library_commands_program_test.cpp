// The library commands as the page reaches them: a real
// `morvane --no-window --data-dir D` called over its bridge; the registry
// and the catalogues are read back with the sqlite3 shell. A move cut short
// by SIGKILL is finished or undone by the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/page_reply.h"
#include "library/library_fixture.h"
#include "morvane/base/files/file_util.h"
#include "support/fake_desktop.h"
#include "support/morvane_program_test.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::PageReply;
using testing::sqlite3_shell;
using testing::write_text;

class LibraryCommandsProgram : public testing::MorvaneProgramTest {};

TEST_F(LibraryCommandsProgram, CreateListReportModelsAndMoveOverTheBridge) {
  start();
  const fs::path trips = root_ / "trips";
  const json created = value("create_library", {{"path", trips.native()}, {"name", " Trips "}});
  EXPECT_EQ(created["libraryDir"], trips.native());
  EXPECT_EQ(created["isDefault"], false);

  const json listed = value("list_libraries");
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["name"], "Trips");
  EXPECT_EQ(listed[0]["isCurrent"], true);
  EXPECT_EQ(listed[1]["name"], "Default library");

  // Pictures: a catalogued photo with its thumbnail and preview.
  sqlite3_shell(trips / "library.sqlite",
                "INSERT INTO sources(path,label,added_at) VALUES('/photos','Photos',1);"
                "INSERT INTO files(uuid,source_id,rel_path,name,ext,kind,size,mtime_ms,scanned_at) "
                "VALUES('u1',1,'a.jpg','a.jpg','jpg','photo',10,1,1);");
  write_text(trips / "thumbnails" / "ab" / "u1.webp", "thumbnail");
  write_text(trips / "previews" / "u1.webp", "preview");
  const json report = value("library_report");
  EXPECT_EQ(report["totalFiles"], 1);
  EXPECT_EQ(report["sources"], 1);
  EXPECT_EQ(report["thumbsFiles"], 1u);
  EXPECT_EQ(report["schema"]["version"], "catalog 10");

  const json models = value("set_model_options", {{"sscd", false}, {"dino", false}});
  EXPECT_EQ(models["sscd"], false);
  EXPECT_EQ(models["problems"], json::array());
  EXPECT_EQ(sqlite3_shell(trips / "library.sqlite", "SELECT value FROM library_settings WHERE key='use_sscd'"),
            "0\n");

  const fs::path moved = root_ / "moved";
  const json plan = value("plan_library_location", {{"path", moved.native()}});
  EXPECT_EQ(plan["hasLibrary"], false);
  const json location = value("set_library_location", {{"path", plan["dir"]}, {"mode", "move"}});
  EXPECT_EQ(location["libraryDir"], moved.native());
  EXPECT_FALSE(fs::exists(trips));
  EXPECT_EQ(testing::read_text(moved / "thumbnails" / "ab" / "u1.webp"), "thumbnail");

  const json after = value("list_libraries");
  ASSERT_EQ(after.size(), 2u) << after;
  EXPECT_EQ(after[0]["path"], moved.native());
  EXPECT_EQ(after[0]["name"], "Trips");
  EXPECT_EQ(after[0]["files"], 1);
  EXPECT_EQ(registry_sql("SELECT path||'|'||COALESCE(name,'-') FROM known_libraries ORDER BY path"),
            data_.native() + "|-\n" + moved.native() + "|Trips\n");
}

TEST_F(LibraryCommandsProgram, AMoveKilledHalfWayIsSettledByTheNextStart) {
  start();
  const fs::path trips = root_ / "trips";
  ASSERT_EQ(value("create_library", {{"path", trips.native()}, {"name", "Trips"}})["libraryDir"], trips.native());
  // Enough thumbnails that the copy is still running when the kill comes.
  constexpr int kThumbnails = 20000;
  for (int i = 0; i < kThumbnails; ++i) {
    std::ofstream(trips / "thumbnails" / (std::to_string(i) + ".webp")) << std::string(512, 'x');
  }
  const fs::path far = root_ / "far";
  const auto& page = *running_->page();
  // The move's answer is never read: the program dies first.
  const int fd = testing::connect_loopback(page.port);
  ASSERT_GE(fd, 0);
  testing::send_all(fd, testing::request_text(
                            page.call("set_library_location", json{{"path", far.native()}, {"mode", "move"}}.dump())));
  // Killed once the move has journaled itself and begun copying.
  for (int i = 0; i < 600000 && !fs::exists(far / "thumbnails"); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ::kill(running_->child().pid(), SIGKILL);
  running_->child().wait();
  ::close(fd);
  running_.reset();

  start();
  ASSERT_EQ(call("get_settings").status, 200);
  // One library besides the default one, complete where it is registered.
  const std::string registered = registry_sql(
      "SELECT path FROM known_libraries WHERE path <> '" + data_.native() + "';");
  ASSERT_TRUE(registered == trips.native() + "\n" || registered == far.native() + "\n") << registered;
  const fs::path kept(registered.substr(0, registered.size() - 1));
  const fs::path other = kept == trips ? far : trips;
  EXPECT_FALSE(fs::exists(other / "library.sqlite"));
  EXPECT_EQ(sqlite3_shell(kept / "library.sqlite", "PRAGMA integrity_check"), "ok\n");
  const std::string found =
      testing::run_program({"/usr/bin/find", (kept / "thumbnails").native(), "-type", "f", "-size", "512c"}).second;
  EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), kThumbnails);
  EXPECT_EQ(registry_sql("SELECT COUNT(*) FROM controller_settings WHERE key LIKE 'library_move%'"), "0\n");
  EXPECT_EQ(value("list_libraries")[0]["path"], kept.native());
}

}  // namespace
}  // namespace morvane::desktop
