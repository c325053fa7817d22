// The stateless commands as the page reaches them: over the bridge of a
// real `morvane --no-window`, installed into a folder of its own beside a
// generated licence folder (the program finds share/morvane beside bin/).
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "morvane/base/files/file_util.h"
#include "morvane/base/process/process.h"
#include "commands/page_reply.h"
#include "support/fake_desktop.h"
#include "wait_helpers.h"

using namespace morvane;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace morvane::desktop::testing;

namespace {

// What start gathers from the program it spawned: the child itself, and the port and token from
// its first line of output, which ipc needs for every request.
struct Running {
  base::ChildProcess child;
  int port = 0;
  std::string token;
};

// Reads stdout up to the address line ("address: http://127.0.0.1:<port>/?token=<hex>").
std::optional<Running> start(const fs::path& program, const fs::path& data) {
  // Standard input is connected to nothing, and the data folder lies inside the test's temporary
  // tree.
  auto child = base::ChildProcess::spawn({program.native(), {"--no-window", "--data-dir", data.native()}},
                                         base::StdinMode::Null);
  if (!child) return std::nullopt;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads until the first newline or until 30 seconds pass. The 200 ms poll timeout makes the loop
  // recheck the deadline even while the program prints nothing.
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    // End of output or a read error stops early, and the prefix check below then decides.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  const std::string prefix = "address: http://127.0.0.1:";
  if (!out.starts_with(prefix)) return std::nullopt;
  // The port is the text between the prefix and "/?token=", and the token runs from after those
  // characters to the newline. For example, a first line ending in ":4321/?token=ab" gives port
  // 4321 and token "ab".
  const auto slash = out.find("/?token=", prefix.size());
  const auto end = out.find('\n');
  if (slash == std::string::npos) return std::nullopt;
  Running r{std::move(*child), std::stoi(out.substr(prefix.size(), slash - prefix.size())),
            out.substr(slash + 8, end - slash - 8)};
  return r;
}

// Sends one command as the page does: a POST to /ipc/<name> carrying the token in the
// X-Morvane-Token header and the arguments as JSON. A transport failure comes back as status 0
// with the library's error text instead of a response.
PageReply ipc(const Running& r, const std::string& name, const json& args) {
  httplib::Client client("127.0.0.1", r.port);
  client.set_read_timeout(60, 0);
  const auto res = client.Post(("/ipc/" + name).c_str(), {{"X-Morvane-Token", r.token}}, args.dump(),
                               "application/json");
  if (!res) return {0, httplib::to_string(res.error())};
  return {res->status, res->body};
}

}  // namespace

TEST(CommandsOverHttp, NoticesRevealAndSelfTestThroughTheBridge) {
  auto dir = base::TempDir::create("commands-http").value();
  const fs::path root = fs::canonical(dir.path());
  test_support::FakeDesktop desktop(root / "desktop");

  // An installation of its own: bin/morvane beside share/morvane/licenses.
  fs::create_directories(root / "install" / "bin");
  fs::copy_file(MORVANE_PROGRAM, root / "install" / "bin" / "morvane");
  // Permissions are set outright so the copy is readable, writable and executable by its owner.
  fs::permissions(root / "install" / "bin" / "morvane", fs::perms::owner_all);
  const fs::path licences = root / "install" / "share" / "morvane" / "licenses";
  fs::create_directories(licences);
  const std::string components =
      R"({"version":"1","statements":[],"sourcesUrl":"https://sources.example/","components":[)"
      R"({"name":"z","url":"https://z.example/","file":"Z.txt"},{"name":"p","url":"http://p.example/","file":null}]})";
  ASSERT_TRUE(base::atomic_write_file(licences / "components.json", components));
  ASSERT_TRUE(base::atomic_write_file(licences / "README.txt", "readme\n"));
  ASSERT_TRUE(base::atomic_write_file(licences / "Z.txt", "Z licence\n"));
  // link.txt points at the program binary; the bridge must refuse it by the same rule as the
  // in-process tests.
  fs::create_symlink(root / "install" / "bin" / "morvane", licences / "link.txt");
  fs::create_directories(root / "pics");
  ASSERT_TRUE(base::atomic_write_file(root / "pics" / "a.jpg", "x"));

  const fs::path report = root / "report.json";
  // Both variables are set before the program starts, so the spawned program sees them in its
  // environment.
  desktop.env().set("MORVANE_SELFTEST", report.native());
  desktop.env().set("MORVANE_SELFTEST_LOCAL_AGENT", (root / "agent folder").native());
  auto running = start(root / "install" / "bin" / "morvane", root / "data");
  ASSERT_TRUE(running);

  // The replies match the in-process tests, now crossing the HTTP bridge, plus a missing required
  // key on set_menu_theme. The notices body must equal the written JSON text exactly, keys in the
  // order written.
  const CommandCase cases[] = {
      {"third_party_notices", json::object(), ok(components), {}},
      {"licence_text", {{"file", "Z.txt"}}, ok("\"Z licence\\n\""), {}},
      {"licence_text", {{"file", "../x"}}, err("not a licence file: ../x"), {}},
      {"licence_text", {{"file", "C:x.txt"}}, err("not a licence file: C:x.txt"), {}},
      {"licence_text", {{"file", "link.txt"}}, err("Too many levels of symbolic links"), {}},
      {"licence_text", {{"file", "gone.txt"}}, err("No such file or directory"), {}},
      {"open_notice_link", {{"url", "https://sources.example/"}}, ok("null"), {"https://sources.example/"}},
      {"open_notice_link", {{"url", "https://z.example/"}}, ok("null"), {"https://z.example/"}},
      {"open_notice_link", {{"url", "http://p.example/"}}, err("not a link from the notices: http://p.example/"), {}},
      {"open_notice_link", {{"url", "https://sources.example"}}, err("not a link from the notices: https://sources.example"), {}},
      {"reveal_licences", json::object(), ok("null"), {licences.native()}},
      {"set_menu_theme", {{"theme", "light"}}, ok("null"), {}},
      {"set_menu_theme", json::object(),
       err("invalid args `theme` for command `set_menu_theme`: command set_menu_theme missing required key theme"), {}},
      {"cancel_export", json::object(), ok("null"), {}},
      {"reveal_path", {{"path", (root / "pics" / "a.jpg").native()}}, ok("null"), {(root / "pics").native()}},
      {"reveal_path", {{"path", ""}}, err("cannot make an empty path absolute"), {}},
      {"reveal_path", {{"path", (root / "none").native()}}, err("path doesn't exist"), {}},
      {"selftest_enabled", json::object(), ok("true"), {}},
      {"selftest_local_agent_folder", json::object(), ok(json((root / "agent folder").native()).dump()), {}},
      {"selftest_report", {{"report", "{\n  \"first\": 1\n}"}}, ok("null"), {}},
      {"selftest_report", {{"report", "{\n  \"second\": 2\n}"}}, ok("null"), {}},
      {"app_info", json::object(), {}, {}},
  };
  for (const auto& c : cases) {
    auto reply = ipc(*running, c.command, c.args);
    // The app_info body depends on the running program, so only the absence of the missing-state
    // error is checked.
    if (c.command == "app_info") {
      // The set-up hook has registered the state before the first command.
      EXPECT_EQ(reply.body.find("state not managed"), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply, c.reply) << c.command << " " << c.args.dump();
    }
    EXPECT_EQ(desktop.take_opened(), c.opened) << c.command;
  }
  // Each report replaced the one before, so only the second remains.
  EXPECT_EQ(base::read_file(report).value_or("(none)"), "{\n  \"second\": 2\n}");

  EXPECT_EQ(ipc(*running, "quit_app", json::object()), ok("null"));
  // quit_app must end the program with exit status 0.
  EXPECT_EQ(running->child.wait(), 0u);
}
