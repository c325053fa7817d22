// How the agents' verification answers become the page's integrity view:
// the reading rules of runs and findings as tables, and the collection over
// a real controller.sqlite with the link's answers given per agent.
#include "morvane/desktop/agents/integrity_findings.h"

#include <map>
#include <string>
#include <vector>

#include "agents/agent_registry_fixture.h"

namespace morvane::desktop {
namespace {

using nlohmann::json;
using testing::AgentRegistryTest;

// folder_ids is JSON text that must be exactly one array of strings. An empty array covers every
// folder, and otherwise the id must be listed with the same case. A bare string, an object, a
// non-string element, non-JSON text, empty text, or trailing content after the array all mean the
// run covers nothing.
TEST(IntegrityRunCoverage, FolderIdsTextCoversWhatItNames) {
  struct Case {
    std::string folder_ids;
    bool covers_f1;
  };
  const Case cases[] = {
      {"[]", true},
      {" [ ] ", true},
      {R"(["f1"])", true},
      {R"(["f2","f1"])", true},
      {R"(["f2"])", false},
      {R"(["F1"])", false},
      {R"("f1")", false},
      {R"({"f1":1})", false},
      {R"(["f1",2])", false},
      {"[null]", false},
      {"f1", false},
      {"", false},
      {R"(["f1"] [])", false},
  };
  for (const auto& c : cases) {
    IntegrityRun run;
    run.folder_ids = c.folder_ids;
    EXPECT_EQ(run_covers_folder(run, "f1"), c.covers_f1) << c.folder_ids;
  }
}

// Every field falls back to its default on its own when it has the wrong JSON type, and so does
// the whole run when the value is not an object.
TEST(IntegrityRunReading, WrongTypesAndNonObjectsTakeTheDefaults) {
  const IntegrityRun full = read_integrity_run(
      json{{"runId", "r"}, {"startedAt", 5}, {"finishedAt", 9}, {"state", "done"}, {"folderIds", R"(["f"])"}});
  EXPECT_EQ(full.run_id, "r");
  EXPECT_EQ(full.started_at, 5);
  EXPECT_EQ(full.finished_at, 9);
  EXPECT_EQ(full.state, "done");
  EXPECT_EQ(full.folder_ids, R"(["f"])");

  // The odd values include folderIds as a real JSON array instead of text, 1.5 and 2.0 as floats,
  // and 2^63 as startedAt. 2^63 does not fit a signed 64-bit value, so it also falls back to 0.
  for (const json& odd : {json(nullptr), json(3), json("run"), json::array({1}),
                          json{{"runId", 1}, {"startedAt", 1.5}, {"finishedAt", "9"}, {"state", nullptr},
                               {"folderIds", json::array({"f"})}},
                          json{{"startedAt", std::uint64_t{1} << 63}, {"finishedAt", 2.0}}}) {
    const IntegrityRun run = read_integrity_run(odd);
    EXPECT_EQ(run.run_id, "") << odd.dump();
    EXPECT_EQ(run.started_at, 0) << odd.dump();
    EXPECT_EQ(run.finished_at, std::nullopt) << odd.dump();
    EXPECT_EQ(run.state, "") << odd.dump();
    EXPECT_EQ(run.folder_ids, "[]") << odd.dump();
  }
}

// A digest is accepted when it is non-empty, of even length and made only of hex digits, and it is
// answered in lower case. "0x00" fails because of the "x", and non-string values give no digest.
TEST(IntegrityFindingReading, DigestsAreHexOfEitherCaseAndAnsweredInLowerCase) {
  struct Case {
    json expected;
    std::optional<std::string> answered;
  };
  const Case cases[] = {
      {"00ff7a", "00ff7a"},
      {"00FF7A", "00ff7a"},
      {"Ab", "ab"},
      {"", std::nullopt},     // present but empty: written as null
      {"abc", std::nullopt},  // odd length
      {"zz", std::nullopt},
      {"0x00", std::nullopt},
      {nullptr, std::nullopt},
      {12, std::nullopt},
  };
  for (const auto& c : cases) {
    const FindingRecord finding = read_finding_record(json{{"expected", c.expected}, {"observed", c.expected}});
    EXPECT_EQ(digest_text(finding.expected), c.answered) << c.expected.dump();
    EXPECT_EQ(digest_text(finding.observed), c.answered) << c.expected.dump();
  }
  // An empty string is kept as a present but empty value in the record. digest_text turns it into
  // nullopt, which the page writes as null.
  const FindingRecord empty = read_finding_record(json{{"expected", ""}});
  ASSERT_TRUE(empty.expected);
  EXPECT_TRUE(empty.expected->empty());
}

// One agent "a" named "Alpha" with folders f1 (attached as source 7) and f2.
const IntegrityAgent kAgent{"a", "Alpha"};
// f1 is attached as source 7, and f2 has no source, so its items and summary carry a null
// sourceId.
const std::vector<IntegrityFolder> kFolders{{"f1", "One", 7}, {"f2", "Two", std::nullopt}};

// Builds a finding whose relPath is "<uuid>.jpg" and whose message is "<state> file". An empty run
// id stands for a finding outside any run.
json finding(const std::string& folder, const std::string& uuid, const std::string& state, std::int64_t at,
             const std::string& run = "") {
  return json{{"runId", run}, {"folderId", folder}, {"fileUuid", uuid}, {"relPath", uuid + ".jpg"},
              {"state", state}, {"message", state + " file"}, {"foundAt", at}};
}

// folder:uuid of each item, in order.
std::vector<std::string> item_keys(const std::vector<IntegrityItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.folder_id + ":" + item.file_uuid);
  return out;
}

// Runs are tried in answer order, and the first one covering a folder decides it. r2 covers only
// f1, giving f1 state done and verifiedAt 150. r1 has no folderIds, so it covers every folder and
// gives f2 state running with no finish time. A finding shows when its run id is the deciding run,
// or when it has no run id and was found at or after that run's start. Only the first finding per
// folder and uuid is kept, so u1 counts as missing and not as modified.
TEST(IntegrityAssembly, TheFirstCoveringRunDecidesStateTimeAndWhichFindingsShow) {
  const json answer{
      {"runs", json::array({json{{"runId", "r2"}, {"startedAt", 100}, {"finishedAt", 150}, {"state", "done"},
                                 {"folderIds", R"(["f1"])"}},
                            json{{"runId", "r1"}, {"startedAt", 10}, {"state", "running"}}})},
      {"findings", json::array({finding("f1", "u1", "missing", 120, "r2"),
                                finding("f1", "u2", "modified", 20, "r1"),     // the second run's: hidden
                                finding("f1", "u3", "corrupted", 100),         // no run id, at the start: shown
                                finding("f1", "u4", "corrupted", 99),          // before the start: hidden
                                finding("f1", "u1", "modified", 130, "r2"),    // the same file again: first stays
                                finding("f2", "u1", "offline", 11, "r1"),      // same uuid, other folder: listed
                                finding("f3", "u9", "missing", 500)})}};       // folder not asked about
  const AgentIntegrity got = assemble_agent_integrity(kAgent, kFolders, answer);

  EXPECT_EQ(item_keys(got.items), (std::vector<std::string>{"f1:u1", "f1:u3", "f2:u1"}));
  ASSERT_EQ(got.folders.size(), 2u);
  // f2's offline finding is counted under unreadable, the bucket for any state outside missing,
  // modified and corrupted.
  EXPECT_EQ(integrity_page_json(IntegrityPage{{}, 0, {}, got.folders})["folders"].dump(),
            R"([{"agentId":"a","folderId":"f1","sourceId":7,"state":"done","verifiedAt":150,)"
            R"("missing":1,"modified":0,"corrupted":1,"unreadable":0},)"
            R"({"agentId":"a","folderId":"f2","sourceId":null,"state":"running","verifiedAt":null,)"
            R"("missing":0,"modified":0,"corrupted":0,"unreadable":1}])");
  EXPECT_EQ(got.items[0].agent_name, "Alpha");
  EXPECT_EQ(got.items[0].folder_label, "One");
  EXPECT_EQ(got.items[0].source_id, 7);
  EXPECT_EQ(got.items[2].source_id, std::nullopt);
}

// With no covering run, a finding without a run id shows when found_at is at least 0, and findings
// with a run id never show. A run that is not an object reads as the defaults: empty state, start
// 0 and "[]" folder ids. It therefore covers every folder, and only findings whose run id equals
// its empty id are shown that way.
TEST(IntegrityAssembly, AnswersOfOtherShapesLeaveFoldersWithoutRunsOrFindings) {
  struct Case {
    std::string name;
    json answer;
    std::vector<std::string> items;
    std::string f1_state;  // state|verifiedAt of f1's summary
  };
  const json plain = finding("f1", "u1", "missing", 0);
  const json of_run = finding("f1", "u2", "missing", 5, "r");
  const Case cases[] = {
      {"not an object", json::array({plain}), {}, "null|null"},
      {"no runs, findings without run id", json{{"findings", json::array({plain, of_run})}}, {"f1:u1"},
       "null|null"},
      {"runs not an array", json{{"runs", "x"}, {"findings", json::array({plain})}}, {"f1:u1"}, "null|null"},
      {"findings not an array", json{{"runs", json::array()}, {"findings", json{{"a", plain}}}}, {}, "null|null"},
      {"a run that is not an object covers every folder with empty state",
       json{{"runs", json::array({7})}, {"findings", json::array({plain, of_run})}}, {"f1:u1"}, "\"\"|null"},
      {"a run naming no folder as an array covers none",
       json{{"runs", json::array({json{{"runId", "r"}, {"folderIds", "f1"}, {"state", "done"}}})},
            {"findings", json::array({plain, of_run})}},
       {"f1:u1"}, "null|null"},
      {"a negative time is never selected without a run",
       json{{"findings", json::array({finding("f1", "u1", "missing", -1)})}}, {}, "null|null"},
  };
  for (const auto& c : cases) {
    const AgentIntegrity got = assemble_agent_integrity(kAgent, kFolders, c.answer);
    EXPECT_EQ(item_keys(got.items), c.items) << c.name;
    const auto folders = integrity_page_json(IntegrityPage{{}, 0, {}, got.folders})["folders"];
    // A state and verifiedAt of "null|null" mean no run covered f1.
    EXPECT_EQ(folders[0]["state"].dump() + "|" + folders[0]["verifiedAt"].dump(), c.f1_state) << c.name;
  }
}

IntegrityItem item(std::string uuid, std::string state, std::int64_t at, std::string rel_path) {
  IntegrityItem out;
  out.file_uuid = std::move(uuid);
  out.state = std::move(state);
  out.found_at = at;
  out.rel_path = std::move(rel_path);
  return out;
}

// Items are sorted newest first. Equal times are ordered by relPath bytes, so "B.jpg" comes before
// "a.jpg" before "b.jpg", and the sort is stable: 5 stays ahead of 6. total counts the items after
// the issue filter, while counts are taken over everything gathered. A limit of 0 still yields one
// item, and an offset past the end gives an empty page.
TEST(IntegrityPaging, CountsBeforeTheFilterSortsNewestFirstAndCutsThePage) {
  const std::vector<IntegrityItem> gathered{
      item("1", "missing", 10, "b.jpg"),  item("2", "modified", 30, "a.jpg"), item("3", "modified", 10, "B.jpg"),
      item("4", "corrupted", 20, "c.jpg"), item("5", "offline", 10, "a.jpg"), item("6", "modified", 10, "a.jpg")};
  struct Case {
    IntegrityQuery query;
    std::vector<std::string> uuids;
    std::uint64_t total;
  };
  const Case cases[] = {
      // Equal times by relPath in byte order (upper case first), stable.
      {{}, {"2", "4", "3", "5", "6", "1"}, 6},
      {{.issue = "modified"}, {"2", "3", "6"}, 3},
      {{.issue = "unreadable"}, {}, 0},  // a count's name, not a state
      {{.limit = 0}, {"2"}, 6},
      {{.limit = 1}, {"2"}, 6},
      {{.offset = 4, .limit = 1000}, {"6", "1"}, 6},
      {{.offset = 6}, {}, 6},
      {{.offset = 4294967295u}, {}, 6},
      {{.issue = "modified", .offset = 1, .limit = 1}, {"3"}, 3},
  };
  for (const auto& c : cases) {
    const IntegrityPage page = page_of_findings(gathered, {}, c.query);
    std::vector<std::string> uuids;
    for (const auto& i : page.items) uuids.push_back(i.file_uuid);
    EXPECT_EQ(uuids, c.uuids) << c.query.issue.value_or("") << " " << c.query.offset.value_or(0);
    EXPECT_EQ(page.total, c.total);
    // Counted before the issue filter, every other state as unreadable.
    EXPECT_EQ(page.counts.missing, 1u);
    EXPECT_EQ(page.counts.modified, 3u);
    EXPECT_EQ(page.counts.corrupted, 1u);
    EXPECT_EQ(page.counts.unreadable, 1u);
  }

  std::vector<IntegrityItem> many;
  // 700 items show the page limits: 100 items when no limit is given, and 500 at most whatever the
  // requested limit.
  for (int i = 0; i < 700; ++i) many.push_back(item(std::to_string(i), "missing", i, "x"));
  EXPECT_EQ(page_of_findings(many, {}, {}).items.size(), 100u);
  EXPECT_EQ(page_of_findings(many, {}, {.limit = 1000}).items.size(), 500u);
  EXPECT_EQ(page_of_findings(many, {}, {.limit = 500}).items.size(), 500u);
  EXPECT_EQ(page_of_findings(many, {}, {.limit = 501}).items.size(), 500u);
}

// The collection over a real controller.sqlite; the link answers per agent.
class IntegrityCollectionTest : public AgentRegistryTest {
 protected:
  void SetUp() override {
    AgentRegistryTest::SetUp();
    // "b" is added before "a", so the agents' order in results shows the sorting by name ("Alpha"
    // before "beta") rather than by insertion. fa is attached to /library as source 41, and fb
    // only to /other.
    add_agent("b", "beta");
    add_agent("a", "Alpha");
    ASSERT_EQ(sql("INSERT INTO agent_folders(agent_id,folder_id,path,label,scan_interval_seconds,last_scanned_at,"
                  "data_version) VALUES('a','fa','/a','A photos',0,0,0),('b','fb','/b','B photos',0,0,0);"
                  "INSERT INTO agent_attachments(library_dir,agent_id,folder_id,source_id) VALUES"
                  "('/library','a','fa',41),('/other','b','fb',42);"),
              "");
    answers["a"] = json{{"runs", json::array()}, {"findings", json::array({finding("fa", "ua", "missing", 5)})}};
    answers["b"] = json{{"runs", json::array()}, {"findings", json::array({finding("fb", "ub", "modified", 6)})}};
  }

  IntegrityLink link() {
    IntegrityLink l;
    // Answers from the per-agent map and records each agent asked. An agent with no entry gets the
    // not-running error, which stands for a link failure for that agent.
    l.integrity = [this](std::string_view agent) -> std::expected<json, std::string> {
      asked.emplace_back(agent);
      const auto it = answers.find(std::string(agent));
      if (it == answers.end()) return std::unexpected("the agent on this computer is not running");
      return it->second;
    };
    // Records "source:uuid" for each file lookup. lookup_failure makes every lookup fail, and the
    // uuid "gone" answers as no such file.
    l.file_by_uuid = [this](std::int64_t source, std::string_view uuid)
        -> std::expected<std::optional<nlohmann::ordered_json>, std::string> {
      looked_up.push_back(std::to_string(source) + ":" + std::string(uuid));
      if (lookup_failure) return std::unexpected(*lookup_failure);
      if (uuid == "gone") return std::nullopt;
      return nlohmann::ordered_json{{"uuid", uuid}};
    };
    return l;
  }

  std::expected<IntegrityPage, std::string> collect(const IntegrityQuery& query = {}) {
    return collect_integrity_findings(data(), "/library", query, link());
  }

  std::map<std::string, json> answers;
  std::vector<std::string> asked;
  std::vector<std::string> looked_up;
  std::optional<std::string> lookup_failure;
};

// Items are newest first, so b's finding at 6 precedes a's at 5. Folder summaries follow agent
// order, a then b.
TEST_F(IntegrityCollectionTest, AgentsByNameWithFilesLookedUpOnlyForAttachedFolders) {
  auto page = collect();
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));  // by name without case
  // b's folder is attached to another library only: no source, no lookup.
  EXPECT_EQ(looked_up, std::vector<std::string>{"41:ua"});
  EXPECT_EQ(integrity_page_json(*page).dump(),
            R"({"items":[)"
            R"({"agentId":"b","agentName":"beta","folderId":"fb","folderLabel":"B photos","sourceId":null,)"
            R"("file":null,"fileUuid":"ub","relPath":"ub.jpg","state":"modified","message":"modified file",)"
            R"("expectedDigest":null,"observedDigest":null,"foundAt":6},)"
            R"({"agentId":"a","agentName":"Alpha","folderId":"fa","folderLabel":"A photos","sourceId":41,)"
            R"("file":{"uuid":"ua"},"fileUuid":"ua","relPath":"ua.jpg","state":"missing","message":"missing file",)"
            R"("expectedDigest":null,"observedDigest":null,"foundAt":5}],)"
            R"("total":2,"missing":1,"modified":1,"corrupted":0,"unreadable":0,"folders":[)"
            R"({"agentId":"a","folderId":"fa","sourceId":41,"state":null,"verifiedAt":null,)"
            R"("missing":1,"modified":0,"corrupted":0,"unreadable":0},)"
            R"({"agentId":"b","folderId":"fb","sourceId":null,"state":null,"verifiedAt":null,)"
            R"("missing":0,"modified":1,"corrupted":0,"unreadable":0}]})");
}

// The agent filter is case-sensitive, and "B" matches no agent, so no agent is asked. The folder
// filter still asks every agent. An agent whose link fails is left out, and the call still
// succeeds even when every agent fails.
TEST_F(IntegrityCollectionTest, FiltersAgentsAndFoldersAndLeavesOutAgentsTheLinkCannotAnswer) {
  struct Case {
    std::string name;
    IntegrityQuery query;
    std::vector<std::string> drop_answers;
    std::vector<std::string> asked;
    std::string folders;  // agent:folder of the summaries
    std::uint64_t total;
  };
  const Case cases[] = {
      {"one agent", {.agent_id = "b"}, {}, {"b"}, "b:fb ", 1},
      {"no such agent", {.agent_id = "B"}, {}, {}, "", 0},
      {"one folder: every agent still asked", {.folder_id = "fa"}, {}, {"a", "b"}, "a:fa ", 1},
      {"one agent's link fails", {}, {"a"}, {"a", "b"}, "b:fb ", 1},
      {"the link is down", {}, {"a", "b"}, {"a", "b"}, "", 0},
  };
  for (const auto& c : cases) {
    // Runs the fixture's SetUp again to restore any answers the previous case erased. asked is
    // cleared by hand because this SetUp does not touch it.
    SetUp();
    asked.clear();
    for (const auto& agent : c.drop_answers) answers.erase(agent);
    auto page = collect(c.query);
    ASSERT_TRUE(page) << c.name << ": " << page.error();
    EXPECT_EQ(asked, c.asked) << c.name;
    std::string folders;
    for (const auto& f : page->folders) folders += f.agent_id + ":" + f.folder_id + " ";
    EXPECT_EQ(folders, c.folders) << c.name;
    EXPECT_EQ(page->total, c.total) << c.name;
    EXPECT_EQ(page->items.size(), c.total) << c.name;
  }
}

TEST_F(IntegrityCollectionTest, LookupsAreMadeOnlyForThePageAndTheFirstFailureEndsTheCall) {
  // With "gone" at 9, b's "ub" at 6 and "ua" at 5, the newest-first order is gone, ub, ua. A
  // one-item page therefore looks up only "41:gone", and total still counts all three findings.
  answers["a"] = json{{"findings", json::array({finding("fa", "gone", "missing", 9), finding("fa", "ua", "missing", 5)})}};
  auto one = collect({.limit = 1});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(looked_up, std::vector<std::string>{"41:gone"});
  EXPECT_EQ(one->items[0].file, std::nullopt);  // the agent knows no such file
  EXPECT_EQ(one->total, 3u);

  // An offset past the three findings gives an empty page with no new lookup. Total and both
  // folder summaries are still returned.
  auto past = collect({.offset = 3});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->items.empty());
  EXPECT_EQ(past->total, 3u);
  EXPECT_EQ(past->folders.size(), 2u);
  EXPECT_EQ(looked_up.size(), 1u);

  // The first failed lookup ends the call, and its error is answered unchanged.
  lookup_failure = "the agent's answer to file_by_uuid: missing field `uuid`";
  auto failed = collect();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *lookup_failure);
}

}  // namespace
}  // namespace morvane::desktop
