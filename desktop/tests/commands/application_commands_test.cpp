/*
 * Tests the application commands by sending them through dispatch_command to an in-process
 * AppHandle. A test_support::FakeDesktop records every folder or link the commands ask to open and
 * holds the environment they read. Each test builds a temporary tree, often a licence folder made
 * by resources(). It sends commands through call() and compares both the reply and the list of
 * opened items, case by case. The cases cover the notices and licence texts, links from the
 * notices, revealing paths, quitting, the self-test environment switches and the cancel slot of
 * ExportJobs.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/desktop/bridge/invoke.h"
#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/export/export_job.h"
#include "morvane/desktop/notices/notices.h"
#include "morvane/desktop/program/app_handle.h"
#include "commands/page_reply.h"
#include "support/fake_desktop.h"

using namespace morvane;
using namespace morvane::desktop;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace morvane::desktop::testing;

namespace {

// Only the first component is complete. The others have an http link with a null file, a number
// where a link should be, and an element that is not an object, so the commands must cope with
// entries they cannot use without rejecting the whole document.
const std::string kComponents = R"({
  "version": "1.0.0",
  "statements": ["Built from Debian packages."],
  "sourcesUrl": "https://sources.example/morvane",
  "components": [
    {"name": "zlib", "version": "1.2", "licence": "Zlib", "use": "compression", "url": "https://zlib.example/", "file": "Zlib.txt"},
    {"name": "old", "url": "http://plain.example/", "file": null},
    {"name": "odd", "url": 5},
    "not an object"
  ]
})";

// Members are built in declaration order. root_ can resolve dir_'s path and desktop_ can sit under
// root_ only because the fields are declared in that order; reordering them would read dir_ before
// it exists.
class ApplicationCommandsTest : public ::testing::Test {
 protected:
  // root_ goes through fs::canonical, so every path built from it has no symlinks or relative
  // parts and can be compared as text with the paths the commands open.
  ApplicationCommandsTest()
      : dir_(base::TempDir::create("app-commands").value()),
        root_(fs::canonical(dir_.path())),
        desktop_(root_ / "desktop") {}

  // A resource folder; `components` empty writes no components.json.
  fs::path resources(const std::string& name, const std::string& components) {
    // Each entry feeds one rejection path of licence_text, and the folder name must be new on each
    // call. The symlink and the FIFO are created unconditionally, so a second call with the same
    // name fails. secret.txt sits in root_ and is simply rewritten each time.
    const fs::path share = root_ / name;
    const fs::path licences = share / "licenses";
    // The empty sub folder lets licence_text be asked for a directory by name.
    fs::create_directories(licences / "sub");
    if (!components.empty()) {
      EXPECT_TRUE(base::atomic_write_file(licences / "components.json", components));
    }
    EXPECT_TRUE(base::atomic_write_file(licences / "README.txt", "Read me.\n"));
    EXPECT_TRUE(base::atomic_write_file(licences / "Zlib.txt", "zlib licence \xE2\x80\x94 text\n"));
    // A lone high byte, so this file exists but must fail the UTF-8 check.
    EXPECT_TRUE(base::atomic_write_file(licences / "latin1.txt", "caf\xE9\n"));
    EXPECT_TRUE(base::atomic_write_file(root_ / "secret.txt", "not a licence\n"));
    // link.txt sits inside the licence folder but points outside it, to secret.txt; a reader that
    // followed links would return that file's text.
    fs::create_symlink(root_ / "secret.txt", licences / "link.txt");
    // A FIFO is neither a regular file nor a folder, so licence_text must refuse it by its type.
    EXPECT_EQ(::mkfifo((licences / "fifo.txt").c_str(), 0600), 0);
    return share;
  }

  // Dispatches one command and blocks until its answer arrives, whether the dispatcher answered at
  // once or from a task on another thread. A name the dispatcher does not take fails the
  // expectation. When wait returns no answer, a default-constructed PageReply comes back.
  PageReply call(AppHandle& app, const std::string& name, const json& args) {
    auto [channel, pending] = PendingAnswer::make(name);
    Invoke invoke{name, args, std::move(channel)};
    EXPECT_TRUE(dispatch_command(app, invoke)) << name;
    const auto answer = pending.wait();
    if (!answer) return {};
    return answer->ok ? ok(answer->body) : err(answer->body);
  }

  base::TempDir dir_;
  fs::path root_;
  // The loops check take_opened after every single case, so each call must return only what was
  // opened since the previous one.
  test_support::FakeDesktop desktop_;
};

}  // namespace

TEST_F(ApplicationCommandsTest, NoticesWithALicenceFolder) {
  const fs::path share = resources("share", kComponents);
  const fs::path licences = share / "licenses";
  // The last Setup field is the exit hook; this test never quits, so the hook does nothing.
  AppHandle app(AppHandle::Setup{root_ / "data", share, [] {}});
  // The notices reply is the document itself with key order kept, malformed components included.
  // Names such as "..", ".hidden", the empty name, or any name with a slash, backslash or colon
  // are refused by name. Other failures carry the system's error text. The symlink gets the ELOOP
  // message, so it is refused, not followed. A link must match sourcesUrl or an https component
  // url byte for byte: letter case, a trailing slash, the http entry and the text "5" for the
  // numeric url all miss.
  const CommandCase cases[] = {
      {"third_party_notices", json::object(), ok(nlohmann::ordered_json::parse(kComponents).dump()), {}},
      {"licence_text", {{"file", "Zlib.txt"}}, ok(json("zlib licence \xE2\x80\x94 text\n").dump()), {}},
      {"licence_text", {{"file", ".."}}, err("not a licence file: .."), {}},
      {"licence_text", {{"file", ".hidden"}}, err("not a licence file: .hidden"), {}},
      {"licence_text", {{"file", "../secret.txt"}}, err("not a licence file: ../secret.txt"), {}},
      {"licence_text", {{"file", "a\\b.txt"}}, err("not a licence file: a\\b.txt"), {}},
      {"licence_text", {{"file", "C:x.txt"}}, err("not a licence file: C:x.txt"), {}},
      {"licence_text", {{"file", ""}}, err("not a licence file: "), {}},
      {"licence_text", {{"file", "absent.txt"}}, err("No such file or directory"), {}},
      {"licence_text", {{"file", "link.txt"}}, err("Too many levels of symbolic links"), {}},
      {"licence_text", {{"file", "fifo.txt"}}, err("fifo.txt is not a regular file"), {}},
      {"licence_text", {{"file", "sub"}}, err("sub is not a regular file"), {}},
      {"licence_text", {{"file", "latin1.txt"}}, err("stream did not contain valid UTF-8"), {}},
      {"open_notice_link", {{"url", "https://sources.example/morvane"}}, ok("null"), {"https://sources.example/morvane"}},
      {"open_notice_link", {{"url", "https://zlib.example/"}}, ok("null"), {"https://zlib.example/"}},
      {"open_notice_link", {{"url", "https://SOURCES.example/morvane"}},
       err("not a link from the notices: https://SOURCES.example/morvane"), {}},
      {"open_notice_link", {{"url", "https://sources.example/morvane/"}},
       err("not a link from the notices: https://sources.example/morvane/"), {}},
      {"open_notice_link", {{"url", "http://plain.example/"}}, err("not a link from the notices: http://plain.example/"), {}},
      {"open_notice_link", {{"url", "5"}}, err("not a link from the notices: 5"), {}},
      {"reveal_licences", json::object(), ok("null"), {licences.native()}},
      {"set_menu_theme", {{"theme", "dark"}}, ok("null"), {}},
      {"cancel_export", json::object(), ok("null"), {}},
  };
  // Checking the opened list next to the reply means a command that answers correctly but opens
  // something extra, or opens on failure, still fails.
  for (const auto& c : cases) {
    EXPECT_EQ(call(app, c.command, c.args), c.reply) << c.command << " " << c.args.dump();
    EXPECT_EQ(desktop_.take_opened(), c.opened) << c.command << " " << c.args.dump();
  }
  // The next open exits with code 2 and that output. The error must name the link, the code and
  // the output with its trailing newline trimmed.
  desktop_.answer_with(2, "no handler\n");
  EXPECT_EQ(call(app, "open_notice_link", {{"url", "https://zlib.example/"}}),
            err("xdg-open could not open https://zlib.example/ (exit code 2): no handler"));
}

TEST_F(ApplicationCommandsTest, NoticesWithoutUsableComponentsOrFolder) {
  // An unterminated components.json, so loading fails on parsing rather than on a missing file.
  const fs::path broken = resources("broken", "{\"components\": [");
  const fs::path bare = resources("bare", "");
  const fs::path none = root_ / "none";
  const fs::path file_only = root_ / "file-only";
  fs::create_directories(file_only);
  // licenses exists here but as a plain file, and it must count as no licence folder at all.
  ASSERT_TRUE(base::atomic_write_file(file_only / "licenses", "a file, not a folder"));
  const std::string no_files = "this build has no licence files";
  // Texts and the folder need only a licences directory, while notices and links also need a
  // components.json that parses. The file-name check runs even when there is no folder, so "../x"
  // still gets the name error under none.
  const struct {
    fs::path share;
    std::string command;
    json args;
    PageReply reply;
  } cases[] = {
      // Unreadable or missing components.json: no notices, no links; the
      // texts and the folder still work.
      {broken, "third_party_notices", json::object(), ok("null")},
      {broken, "open_notice_link", {{"url", "https://sources.example/morvane"}}, err(no_files)},
      {broken, "licence_text", {{"file", "README.txt"}}, ok("\"Read me.\\n\"")},
      {broken, "reveal_licences", json::object(), ok("null")},
      {bare, "third_party_notices", json::object(), ok("null")},
      {bare, "open_notice_link", {{"url", "https://sources.example/morvane"}}, err(no_files)},
      {none, "third_party_notices", json::object(), ok("null")},
      {none, "licence_text", {{"file", "README.txt"}}, err(no_files)},
      {none, "licence_text", {{"file", "../x"}}, err("not a licence file: ../x")},
      {none, "open_notice_link", {{"url", "https://sources.example/morvane"}}, err(no_files)},
      {none, "reveal_licences", json::object(), err(no_files)},
      {file_only, "third_party_notices", json::object(), ok("null")},
      {file_only, "licence_text", {{"file", "README.txt"}}, err(no_files)},
      {file_only, "reveal_licences", json::object(), err(no_files)},
  };
  for (const auto& c : cases) {
    // A fresh AppHandle per case, each pointed at its own share folder and all using the same data
    // folder.
    AppHandle app(AppHandle::Setup{root_ / "data", c.share, [] {}});
    EXPECT_EQ(call(app, c.command, c.args), c.reply) << c.share << " " << c.command;
  }
  // Only the broken share's reveal_licences opened anything, so this one check covers the opens of
  // every case.
  EXPECT_EQ(desktop_.take_opened(), std::vector<std::string>{(broken / "licenses").native()});
}

TEST_F(ApplicationCommandsTest, RevealPathAndQuit) {
  // The hook runs are counted with an atomic, so the check holds whichever thread runs the hook.
  std::atomic<int> exits{0};
  AppHandle app(AppHandle::Setup{root_ / "data", root_ / "share", [&] { ++exits; }});
  fs::create_directories(root_ / "pics");
  ASSERT_TRUE(base::atomic_write_file(root_ / "pics" / "a.jpg", "x"));
  // Revealing a file opens its parent folder. An empty path fails when made absolute and a missing
  // file fails its existence check, and neither opens anything.
  const struct {
    std::string path;
    PageReply reply;
    std::vector<std::string> opened;
  } cases[] = {
      {(root_ / "pics" / "a.jpg").native(), ok("null"), {(root_ / "pics").native()}},
      {"", err("cannot make an empty path absolute"), {}},
      {(root_ / "pics" / "b.jpg").native(), err("path doesn't exist"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(app, "reveal_path", {{"path", c.path}}), c.reply) << c.path;
    EXPECT_EQ(desktop_.take_opened(), c.opened) << c.path;
  }
  // A non-string path fails argument decoding; only the start of the body is checked, and it
  // begins with a quote because the body is JSON text.
  EXPECT_EQ(call(app, "reveal_path", {{"path", 5}}).body.rfind("\"invalid args `path` for command `reveal_path`: ", 0), 0u);

  EXPECT_EQ(call(app, "quit_app", json::object()), ok("null"));
  EXPECT_TRUE(app.exit_requested());
  // A second quit still answers null but does not run the exit hook again, so exits stays at 1.
  EXPECT_EQ(call(app, "quit_app", json::object()), ok("null"));
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(ApplicationCommandsTest, SelfTestCommandsReadTheEnvironmentOnEveryCall) {
  AppHandle app(AppHandle::Setup{root_ / "data", root_ / "share", [] {}});
  const fs::path report = root_ / "report.json";
  // unset removes the variable, which differs from setting it to an empty string.
  const std::optional<std::string> unset;
  // Self-test is on whenever MORVANE_SELFTEST is set, even to an empty value, yet a report to the
  // empty path fails. The local agent folder is answered only while self-test is on: verbatim when
  // set, even if empty, and null when not valid UTF-8. Each report replaces the whole file. Order
  // matters: the file is absent until the first write, and the two failing writes must leave the
  // empty report written just before them.
  const struct {
    std::optional<std::string> selftest;
    std::optional<std::string> local_agent;
    std::string command;
    json args;
    PageReply reply;
    std::optional<std::string> on_disk;  // the report file afterwards; nullopt: absent
  } cases[] = {
      {unset, unset, "selftest_enabled", json::object(), ok("false"), std::nullopt},
      {unset, "/agent", "selftest_local_agent_folder", json::object(), ok("null"), std::nullopt},
      {unset, unset, "selftest_report", {{"report", "{}"}}, err("self-test not enabled"), std::nullopt},
      {"", unset, "selftest_enabled", json::object(), ok("true"), std::nullopt},
      {"", unset, "selftest_report", {{"report", "{}"}}, err("No such file or directory"), std::nullopt},
      {report.native(), unset, "selftest_enabled", json::object(), ok("true"), std::nullopt},
      {report.native(), unset, "selftest_local_agent_folder", json::object(), ok("null"), std::nullopt},
      {report.native(), "/agent folder", "selftest_local_agent_folder", json::object(), ok("\"/agent folder\""),
       std::nullopt},
      {report.native(), "", "selftest_local_agent_folder", json::object(), ok("\"\""), std::nullopt},
      {report.native(), "/bad\xFF", "selftest_local_agent_folder", json::object(), ok("null"), std::nullopt},
      {report.native(), unset, "selftest_report", {{"report", "{\n  \"first\": \"caf\xC3\xA9\"\n}"}}, ok("null"),
       "{\n  \"first\": \"caf\xC3\xA9\"\n}"},
      {report.native(), unset, "selftest_report", {{"report", "second"}}, ok("null"), "second"},
      {report.native(), unset, "selftest_report", {{"report", ""}}, ok("null"), ""},
      {root_.native(), unset, "selftest_report", {{"report", "x"}}, err("Is a directory"), ""},
      {(root_ / "missing" / "r.json").native(), unset, "selftest_report", {{"report", "x"}},
       err("No such file or directory"), ""},
  };
  for (const auto& c : cases) {
    // Both variables change before every call on the same AppHandle, so a value read once and kept
    // would show up as a wrong reply.
    desktop_.env().set("MORVANE_SELFTEST", c.selftest);
    desktop_.env().set("MORVANE_SELFTEST_LOCAL_AGENT", c.local_agent);
    EXPECT_EQ(call(app, c.command, c.args), c.reply) << c.selftest.value_or("(unset)") << " " << c.command;
    // The file at report is checked after every case, including cases that aim the report
    // elsewhere, so a failing write to another path must leave it untouched.
    const auto written = base::read_file(report);
    EXPECT_EQ(written ? std::optional<std::string>(*written) : std::nullopt, c.on_disk) << c.command;
  }
  // After all the rewrites the report's permission bits must be 0600, read and write for the owner
  // only.
  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ApplicationCommandsTest, CancelExportReachesOnlyTheExportRegisteredAtThatMoment) {
  AppHandle app(AppHandle::Setup{root_ / "data", root_ / "share", [] {}});
  // The same registry the cancel_export command reaches. begin registers an export and returns its
  // cancel flag, end unregisters it, and cancel sets the flag of whichever export is registered at
  // that moment.
  ExportJobs& jobs = export_jobs();
  // A cancel with nothing running is dropped: it must not stop the next export.
  EXPECT_EQ(call(app, "cancel_export", json::object()), ok("null"));
  auto first = jobs.begin();
  EXPECT_FALSE(first->load());
  EXPECT_FALSE(jobs.cancel_requested());
  EXPECT_EQ(call(app, "cancel_export", json::object()), ok("null"));
  // The cancel reached the registered export, so its flag and cancel_requested both turn true.
  EXPECT_TRUE(first->load());
  EXPECT_TRUE(jobs.cancel_requested());
  jobs.end(first);
  // Ended: the file fetches that read the slot see no cancel any more.
  EXPECT_FALSE(jobs.cancel_requested());
  // With nothing registered, cancel reports false and stores nothing for a later export.
  EXPECT_FALSE(jobs.cancel());
  auto second = jobs.begin();
  EXPECT_FALSE(second->load());
  // A late end of the first export leaves the second one registered.
  jobs.end(first);
  EXPECT_TRUE(jobs.cancel());
  EXPECT_TRUE(second->load());
  // The first export's flag stays set after its end; only a new registration starts clear.
  EXPECT_TRUE(first->load());
  jobs.end(second);
  EXPECT_FALSE(jobs.cancel_requested());
}

TEST_F(ApplicationCommandsTest, TheBuildsLicenceFolderNamesEveryLinkedPackageWithItsText) {
  // Written from the Debian packages when the program is linked.
  const fs::path share = MORVANE_RESOURCE_DIR;
  const auto components = load_components(share);
  ASSERT_TRUE(components);
  // The sources link and the version must match the build, the version being kProgramVersion.
  EXPECT_EQ((*components)["sourcesUrl"], "https://sources.debian.org/");
  EXPECT_EQ((*components)["version"], std::string(kProgramVersion));
  std::set<std::string> names;
  // Every component must carry non-empty text for each listed key and a file that licence_text can
  // read, so each named package has its licence text beside it.
  for (const auto& c : (*components)["components"]) {
    names.insert(c["name"].get<std::string>());
    for (const char* key : {"version", "licence", "use", "url"}) {
      EXPECT_TRUE(c[key].is_string() && !c[key].get<std::string>().empty()) << c.dump();
    }
    ASSERT_TRUE(c["file"].is_string()) << c.dump();
    const auto text = licence_text(share, c["file"].get<std::string>());
    ASSERT_TRUE(text) << text.error();
    EXPECT_FALSE(text->empty());
  }
  // Linked libraries that must appear among the component names.
  for (const char* expected : {"libc6", "libcpp-httplib0.11", "libsystemd0", "nlohmann-json3-dev", "libcli11-dev"}) {
    EXPECT_TRUE(names.contains(expected)) << expected;
  }
  const auto readme = licence_text(share, "README.txt");
  ASSERT_TRUE(readme);
  EXPECT_NE(readme->find("components.json"), std::string::npos);
}
