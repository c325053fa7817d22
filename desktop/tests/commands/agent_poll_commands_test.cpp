// The paired-agent commands as the page calls them: a real `morvane
// --no-window` whose current library is its data folder, with registry and
// library rows written and read back through the sqlite3 shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/page_reply.h"
#include "library/library_fixture.h"
#include "morvane/base/files/file_util.h"
#include "support/fake_desktop.h"
#include "support/running_morvane.h"

namespace morvane::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::err;
using testing::ok;
using testing::PageReply;
using testing::sqlite3_shell;

class AgentPollCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // data_ is the data folder and current library; the FakeDesktop under root_/desktop owns the
    // environment the program is started with.
    auto made = base::TempDir::create("agent-poll-commands");
    ASSERT_TRUE(made) << made.error();
    tmp_.emplace(std::move(*made));
    root_ = fs::canonical(tmp_->path());
    data_ = root_ / "data";
    desktop_.emplace(root_ / "desktop");
    desktop_->env().set("MORVANE_DATA_DIR", std::nullopt);
    // MORVANE_DATA_DIR is unset so --data-dir decides, and models point at a no-models folder
    // under root_.
    desktop_->env().set("MORVANE_MODELS_DIR", (root_ / "no-models").native());
  }
  void TearDown() override {
    if (!running_) return;
    call("quit_app");
    EXPECT_EQ(running_->child().wait(), 0u);
  }

  // The program on data_, set up once a command answers.
  void start() {
    running_ = testing::RunningMorvane::start({"--no-window", "--data-dir", data_.native()});
    ASSERT_TRUE(running_ && running_->page()) << (running_ ? running_->first_line() : "no program");
    // get_settings must answer 200 before a test writes rows behind the program's back.
    ASSERT_EQ(call("get_settings").status, 200);
  }
  PageReply call(const std::string& name, const json& args = json::object()) {
    const auto& page = *running_->page();
    const auto answer = testing::http(page.port, page.call(name, args.dump()), std::chrono::seconds(120));
    return {answer.status, answer.body};
  }
  // Expects a 200 and parses the body without throwing, so a bad body becomes a discarded value
  // rather than an exception.
  json value(const std::string& name, const json& args = json::object()) {
    const PageReply reply = call(name, args);
    EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
    return json::parse(reply.body, nullptr, false);
  }
  std::string library_sql(const std::string& sql) { return sqlite3_shell(data_ / "library.sqlite", sql); }
  std::string registry_sql(const std::string& sql) { return sqlite3_shell(data_ / "controller.sqlite", sql); }

  // A paired agent as pairing stores it, at an address where nothing
  // listens, so a check of it fails fast.
  void add_agent(const std::string& id, const std::string& name, const std::string& extra = "") {
    // The SQL is built by concatenation, so ids and names must hold no quote. A clean insert
    // prints nothing, so any shell output fails the assert. extra is applied as an UPDATE after
    // the insert, as in "managed=1".
    ASSERT_EQ(registry_sql("INSERT INTO agents(agent_id,console_id,name,endpoint,fingerprint,ca_cert_pem,"
                           "client_cert_pem,key_path,created_at,client_cert_expires_at) VALUES('" +
                           id + "','console-" + id + "','" + name + "','https://127.0.0.1:9','" +
                           std::string(64, 'a') + "','ca','cert','/nowhere/" + id +
                           ".key.pem',1,4102444800);" +
                           (extra.empty() ? "" : "UPDATE agents SET " + extra + " WHERE agent_id='" + id + "';")),
              "");
  }
  void add_folder(const std::string& agent, const std::string& folder, const std::string& path) {
    // The label repeats the folder id; scan interval, last scan and data version all start at 0.
    ASSERT_EQ(registry_sql("INSERT INTO agent_folders(agent_id,folder_id,path,label,scan_interval_seconds,"
                           "last_scanned_at,data_version) VALUES('" + agent + "','" + folder + "','" + path +
                           "','" + folder + "',0,0,0);"),
              "");
  }
  // Attaches the folder to the current library (the data folder) as a
  // remote source with the given id.
  void attach(const std::string& agent, const std::string& folder, int source_id) {
    // The source row is of kind remote, with path /remote/<folder> and the agent and folder ids as
    // its uuids.
    ASSERT_EQ(library_sql("INSERT INTO sources(id,path,label,added_at,kind,agent_uuid,remote_folder_uuid) VALUES(" +
                          std::to_string(source_id) + ",'/remote/" + folder + "','" + folder + "',1,'remote','" +
                          agent + "','" + folder + "');"),
              "");
    // The attachment is keyed by library_dir = data_, which ties it to the current library.
    ASSERT_EQ(registry_sql("INSERT INTO agent_attachments(library_dir,agent_id,folder_id,source_id) VALUES('" +
                           data_.native() + "','" + agent + "','" + folder + "'," + std::to_string(source_id) +
                           ");"),
              "");
  }
  // access_root of the source and of the attachment ("NULL" for none).
  std::string roots(const std::string& folder) {
    // Two lines, the source's first and then the attachment's, such as "/mnt/x\n/mnt/x\n".
    return library_sql("SELECT coalesce(access_root,'NULL') FROM sources WHERE remote_folder_uuid='" + folder +
                       "';") +
           registry_sql("SELECT coalesce(access_root,'NULL') FROM agent_attachments WHERE folder_id='" + folder +
                        "';");
  }

  std::optional<base::TempDir> tmp_;
  fs::path root_;
  fs::path data_;
  std::optional<test_support::FakeDesktop> desktop_;
  std::optional<testing::RunningMorvane> running_;
};

TEST_F(AgentPollCommands, DiagnosticsPageEventsNewestFirstWithinBounds) {
  start();
  add_agent("a1", "Alpha");
  // 105 events: at = 1000 + n for n = 1..103, then two in the same second
  // as the newest, one with negative counters and no detail.
  ASSERT_EQ(registry_sql(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<103) "
                "INSERT INTO agent_events(agent_id,at,kind,succeeded,duration_ms,bytes,detail) "
                "SELECT 'a1',1000+i,'connect',i%2,i,10*i,'event '||i FROM n;"
                "INSERT INTO agent_events(agent_id,at,kind,succeeded,duration_ms,bytes,detail) VALUES"
                "('a1',1103,'pair',1,-5,-7,NULL),('a1',1103,'resync',0,3,4,'last');"),
            "");

  struct Case {
    json args;
    std::size_t items;
    std::string first_kind;  // "" for none
  };
  // The default limit is 10, a limit of 0 gives 1 item, and limits above 100 give 100, even at the
  // uint32 maximum. Newest first puts resync, then pair, then connect 103, so among rows of the
  // same second the later-inserted one comes first. Offset 100 leaves 5 rows, the first being
  // connect 5; an offset at or past 105 gives none.
  const Case cases[] = {
      {{{"agentId", "a1"}}, 10, "resync"},
      {{{"agentId", "a1"}, {"limit", 0}}, 1, "resync"},
      {{{"agentId", "a1"}, {"limit", 1000}}, 100, "resync"},
      {{{"agentId", "a1"}, {"limit", 4294967295u}}, 100, "resync"},
      {{{"agentId", "a1"}, {"offset", 1}, {"limit", 1}}, 1, "pair"},
      {{{"agentId", "a1"}, {"offset", 100}, {"limit", nullptr}}, 5, "connect"},
      {{{"agentId", "a1"}, {"offset", 105}}, 0, ""},
      {{{"agentId", "a1"}, {"offset", 4294967295u}}, 0, ""},
  };
  for (const auto& c : cases) {
    const json page = value("remote_agent_diagnostics", c.args);
    // total counts every event of the agent, whatever the paging.
    EXPECT_EQ(page["total"], 105) << c.args.dump();
    ASSERT_EQ(page["items"].size(), c.items) << c.args.dump();
    if (c.items > 0) EXPECT_EQ(page["items"][0]["kind"], c.first_kind) << c.args.dump();
  }

  // Stored negatives read as 0, a missing detail as null; keys in order.
  EXPECT_EQ(call("remote_agent_diagnostics", {{"agentId", "a1"}, {"offset", 1}, {"limit", 2}}),
            ok(R"({"items":[{"at":1103,"kind":"pair","succeeded":true,"durationMs":0,"bytes":0,"detail":null},)"
               R"({"at":1103,"kind":"connect","succeeded":true,"durationMs":103,"bytes":1030,"detail":"event 103"}],)"
               R"("total":105})"));
  // An id without events is no error.
  EXPECT_EQ(call("remote_agent_diagnostics", {{"agentId", "nobody"}}), ok(R"({"items":[],"total":0})"));

  // Out-of-range arguments are refused before any work.
  for (const json& args : {json{{"agentId", "a1"}, {"limit", 4294967296u}}, json{{"agentId", "a1"}, {"offset", -1}},
                           json{{"agentId", "a1"}, {"limit", 1.5}}, json{{"agentId", "a1"}, {"limit", "10"}},
                           json{{"offset", 1}}}) {
    const auto reply = call("remote_agent_diagnostics", args);
    EXPECT_EQ(reply.status, 400) << args.dump();
    EXPECT_NE(reply.body.find("invalid args `"), std::string::npos) << reply.body;
  }
}

TEST_F(AgentPollCommands, FolderMappingStoresTheAccessRootInBothDatabases) {
  start();
  // The managed agent comes first in every answer below.
  add_agent("mine", "This computer", "managed=1");
  add_agent("other", "Elsewhere");
  add_folder("mine", "fm", "/srv/photos");
  add_folder("other", "fo", "/home/o/pictures");
  add_folder("other", "fx", "/home/o/unattached");
  attach("mine", "fm", 5);
  attach("other", "fo", 6);

  struct Case {
    std::string agent, folder;
    json access_root;  // null: absent
    std::string roots;
  };
  const Case cases[] = {
      {"other", "fo", " \t/mnt/o pictures\u3000 ", "/mnt/o pictures\n/mnt/o pictures\n"},
      {"other", "fo", "   ", "NULL\nNULL\n"},
      {"other", "fo", "/mnt/again", "/mnt/again\n/mnt/again\n"},
      {"other", "fo", nullptr, "NULL\nNULL\n"},
      {"mine", "fm", nullptr, "/srv/photos\n/srv/photos\n"},
      {"mine", "fm", " /mnt/mine ", "/mnt/mine\n/mnt/mine\n"},
      {"mine", "fm", "", "/srv/photos\n/srv/photos\n"},
  };
  for (const auto& c : cases) {
    json args{{"agentId", c.agent}, {"folderId", c.folder}};
    // A null access_root means the member is left out of the arguments.
    if (!c.access_root.is_null()) args["accessRoot"] = c.access_root;
    const json agents = value("set_remote_folder_mapping", args);
    EXPECT_EQ(roots(c.folder), c.roots) << args.dump();
    // The answer is every agent's record, the managed one first.
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0]["id"], "mine");
    const json& folders = agents[c.agent == "mine" ? 0 : 1]["folders"];
    for (const auto& folder : folders) {
      if (folder["id"] != c.folder) continue;
      // The folder's accessRoot in the answer is compared with the first line of roots, the
      // source's value.
      EXPECT_EQ(folder["accessRoot"].is_null() ? "NULL\n" : folder["accessRoot"].get<std::string>() + "\n",
                c.roots.substr(0, c.roots.find('\n') + 1));
    }
  }

  // A folder the library has not attached: refused, nothing changed.
  const std::string library_before = library_sql("SELECT * FROM sources;");
  const std::string registry_before = registry_sql("SELECT * FROM agent_attachments;");
  for (const json& args : {json{{"agentId", "other"}, {"folderId", "fx"}, {"accessRoot", "/mnt/x"}},
                           json{{"agentId", "mine"}, {"folderId", "fo"}},
                           json{{"agentId", "nobody"}, {"folderId", "fo"}, {"accessRoot", "/mnt/x"}}}) {
    EXPECT_EQ(call("set_remote_folder_mapping", args), err("the folder is not attached to this library"))
        << args.dump();
  }
  EXPECT_EQ(library_sql("SELECT * FROM sources;"), library_before);
  EXPECT_EQ(registry_sql("SELECT * FROM agent_attachments;"), registry_before);
}

TEST_F(AgentPollCommands, RefreshesCheckEveryAgentTheRevokedOneIncluded) {
  start();
  // With no agents, list and refresh give empty arrays and the poll gives null.
  EXPECT_EQ(call("list_remote_agents"), ok("[]"));
  EXPECT_EQ(call("refresh_remote_agents"), ok("[]"));
  EXPECT_EQ(call("poll_due_remote_agents"), ok("null"));

  add_agent("r", "Revoked", "status='revoked', poll_failures=4, next_poll_at=4102444800");
  // The refresh checks the revoked agent too: the failure count goes from 4 to 5, the status stays
  // revoked, and one failed connect event is logged.
  const json agents = value("refresh_remote_agents");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0]["status"], "revoked");
  EXPECT_EQ(agents[0]["pollFailures"], 5);
  EXPECT_EQ(agents[0]["lastError"], "This console is no longer authorized by the agent.");
  EXPECT_EQ(registry_sql("SELECT kind, succeeded FROM agent_events;"), "connect|0\n");
  // Not due after its check: the poll leaves it.
  EXPECT_EQ(call("poll_due_remote_agents"), ok("null"));

  // One agent: the record after its check; an unknown id is the check's failure.
  const json one = value("refresh_remote_agent", {{"agentId", "r"}});
  EXPECT_EQ(one["id"], "r");
  EXPECT_EQ(one["pollFailures"], 6);
  // Ids match by exact case, so "R" finds no row and the database's text comes back; a missing
  // agentId is refused with 400.
  EXPECT_EQ(call("refresh_remote_agent", {{"agentId", "R"}}), err("Query returned no rows"));
  EXPECT_EQ(call("refresh_remote_agent", json::object()).status, 400);
}

TEST_F(AgentPollCommands, IntegrityFindingsWithTheLinkDownAreAnEmptyPage) {
  // The agent socket points at a path under root_ where no agent listens.
  desktop_->env().set("MORVANE_AGENT_SOCKET", (root_ / "no-agent.sock").native());
  start();
  // The empty page has every counter at zero and no folders.
  const std::string empty =
      R"({"items":[],"total":0,"missing":0,"modified":0,"corrupted":0,"unreadable":0,"folders":[]})";
  EXPECT_EQ(call("integrity_findings"), ok(empty));  // no paired agent
  add_agent("a1", "Alpha");
  add_folder("a1", "f1", "/photos");
  // The agent on this computer is not running: the agent is left out, no error.
  EXPECT_EQ(call("integrity_findings", {{"limit", 0}}), ok(empty));
  // A null agentId and an offset at the uint32 maximum are accepted and still give the empty page.
  EXPECT_EQ(call("integrity_findings", {{"agentId", nullptr}, {"offset", 4294967295u}}), ok(empty));

  // Each bad argument object has a single member, so args.begin().key() names the member the
  // message must name.
  for (const json& args : {json{{"agentId", 5}}, json{{"issue", json::array()}}, json{{"offset", -1}},
                           json{{"limit", 4294967296u}}, json{{"limit", 2.5}}}) {
    const auto reply = call("integrity_findings", args);
    EXPECT_EQ(reply.status, 400) << args.dump();
    EXPECT_NE(reply.body.find("invalid args `" + args.begin().key() + "` for command `integrity_findings`"),
              std::string::npos)
        << reply.body;
  }
}

}  // namespace
}  // namespace morvane::desktop
