// The folder list: the agent's Source records read strictly, and the merge
// of its scan time and counts into the library's own records.
#include "morvane/desktop/agent_catalog/source_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent_catalog/catalogued_agent_fixture.h"
#include "morvane/desktop/agent_catalog/folder_reconciliation.h"
#include "morvane/desktop/local_link/local_link.h"

namespace morvane::desktop {
namespace {

// Parse failures are recorded as test failures, and null is returned so the case still runs.
nlohmann::json answer(const std::string& text) {
  auto parsed = read_local_answer(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : nlohmann::json();
}

// Every count is 1 and the scan time is 500, so any field the merge copies ends up different from
// the agent record's value.
catalog::Source library_source(std::int64_t id, const std::string& label) {
  catalog::Source s;
  s.id = id;
  s.path = "/pictures/" + label;
  s.label = label;
  s.added_at = 100 + id;
  s.last_scanned_at = 500;
  s.photo_count = 1;
  s.video_count = 1;
  s.missing_count = 1;
  s.total_bytes = 1;
  s.meta_error_count = 1;
  s.cloud_only_count = 1;
  s.indexed_count = 1;
  s.kind = "local";
  s.online = true;
  return s;
}

// An agent record of `id` with every count set to `n` and other texts than
// the library's.
catalog::Source agent_source(std::int64_t id, std::int64_t n, std::optional<std::int64_t> scanned) {
  catalog::Source s;
  s.id = id;
  s.path = "/agent/side";
  s.label = "agent label";
  s.added_at = 1;
  s.last_scanned_at = scanned;
  // Counts n to n+6 all differ from one another, so a figure copied into the wrong field shows up.
  s.photo_count = n;
  s.video_count = n + 1;
  s.missing_count = n + 2;
  s.total_bytes = n + 3;
  s.meta_error_count = n + 4;
  s.cloud_only_count = n + 5;
  s.indexed_count = n + 6;
  // Role, logical name, kind, agent and online differ from the library's values; the merge must
  // leave these untouched.
  s.role = catalog::FolderRole::Auxiliary;
  s.logical_name = "agent name";
  s.kind = "remote";
  s.agent_uuid = "a";
  s.online = false;
  return s;
}

std::string page(const std::vector<catalog::Source>& sources) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Records are serialized and compared as text, so a difference in any field shows.
  for (const auto& s : sources) out.push_back(catalog::serialize_source(s));
  return out.dump();
}

class AgentCatalogSourceListTest : public testing::CataloguedAgentTest {};

}  // namespace

// merge_agent_figures matches agent records to library records by id and copies only the scan time
// and the seven counts. Ids the library lacks are ignored, the later of two agent records for one
// id wins, and an absent scan time replaces the library's 500.
TEST(AgentCatalogSourceList, AgentFiguresMergeIntoTheLibrarysRecords) {
  const std::vector<catalog::Source> library = {library_source(4, "b"), library_source(-1, "a"),
                                                library_source(2, "c")};
  // What the library record of id 4 becomes with the figures of `from`.
  const auto merged = [&](const catalog::Source& from) {
    // Only out[0], the record with id 4, changes; the others stay as the library had them.
    std::vector<catalog::Source> out = library;
    out[0].last_scanned_at = from.last_scanned_at;
    out[0].photo_count = from.photo_count;
    out[0].video_count = from.video_count;
    out[0].missing_count = from.missing_count;
    out[0].total_bytes = from.total_bytes;
    out[0].meta_error_count = from.meta_error_count;
    out[0].cloud_only_count = from.cloud_only_count;
    out[0].indexed_count = from.indexed_count;
    return out;
  };
  const struct {
    const char* what;
    std::vector<catalog::Source> agent;
    std::vector<catalog::Source> answer;
  } cases[] = {
      {"no agent records", {}, library},
      {"only folders the library lacks", {agent_source(7, 10, 900)}, library},
      {"one folder", {agent_source(4, 10, 900)}, merged(agent_source(4, 10, 900))},
      {"the later of two records", {agent_source(4, 10, 900), agent_source(4, 20, 950)},
       merged(agent_source(4, 20, 950))},
      {"without a scan time", {agent_source(4, 30, std::nullopt)}, merged(agent_source(4, 30, std::nullopt))},
  };
  for (const auto& c : cases) {
    std::vector<catalog::Source> sources = library;
    merge_agent_figures(sources, c.agent);
    EXPECT_EQ(page(sources), page(c.answer)) << c.what;
  }
  std::vector<catalog::Source> none;
  // An empty library list stays empty, since agent records never add folders.
  merge_agent_figures(none, {agent_source(4, 1, 1)});
  EXPECT_TRUE(none.empty());
}

// decode_agent_sources takes an array of Source records. A missing online reads as false, a
// repeated id key keeps its later value, and unknown keys are dropped. Any single bad record fails
// the whole answer.
TEST(AgentCatalogSourceList, TheAgentsAnswerIsReadStrictly) {
  const std::string good = catalog::serialize_source(agent_source(4, 10, 900)).dump();
  auto without = [&](const std::string& key) {
    auto record = catalog::serialize_source(agent_source(4, 10, 900));
    record.erase(key);
    return record.dump();
  };
  auto with = [&](const std::string& key, const std::string& value) {
    auto record = catalog::serialize_source(agent_source(4, 10, 900));
    record[key] = nlohmann::ordered_json::parse(value);
    return record.dump();
  };
  std::string repeated_id = good;
  // Inserted before the closing brace, so the record carries id twice, first 4 and then 8.
  repeated_id.insert(repeated_id.size() - 1, R"(,"id":8)");

  const auto read = decode_agent_sources(answer("[" + good + "," + without("online") + "," + repeated_id + "," +
                                                with("extraKey", "[1,{}]") + "]"));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 4u);
  EXPECT_EQ(page({(*read)[0]}), "[" + good + "]");
  EXPECT_FALSE((*read)[1].online);
  EXPECT_EQ((*read)[2].id, 8);
  // The extra key is gone once the record is re-serialized.
  EXPECT_EQ(page({(*read)[3]}), "[" + good + "]");

  // Roles are case-sensitive, counts must be JSON integers within i64, and null is refused for
  // kind and online; a lone object or a bare integer is refused as the answer or a record.
  const struct {
    std::string text;
    const char* message;
  } failures[] = {
      {good, "invalid type: map, expected a sequence"},
      {"[" + good + "," + without("kind") + "]", "missing field `kind`"},
      {"[" + with("kind", "null") + "]", "invalid type: null, expected a string"},
      {"[" + with("online", "null") + "]", "invalid type: null, expected a boolean"},
      {"[" + with("role", R"("Reference")") + "]", "unknown variant `Reference`, expected `reference` or `auxiliary`"},
      {"[" + with("photoCount", "3.0") + "]", "invalid type: floating point `3.0`, expected i64"},
      {"[" + with("id", "9223372036854775808") + "]", "invalid value: integer `9223372036854775808`, expected i64"},
      {"[1]", "invalid type: integer `1`, expected struct Source"},
  };
  for (const auto& c : failures) {
    const auto got = decode_agent_sources(answer(c.text));
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.message) << c.text;
  }
  // Several required keys missing: the first in field order is named.
  auto record = catalog::serialize_source(agent_source(4, 10, 900));
  // kind is erased first, yet label is the field named.
  record.erase("kind");
  record.erase("indexedCount");
  record.erase("label");
  const auto first_missing = decode_agent_sources(answer("[" + record.dump() + "]"));
  ASSERT_FALSE(first_missing);
  EXPECT_EQ(first_missing.error(), "missing field `label`");
}

// The real agent's figures reach the library's linked folder; the local
// folder it does not report keeps its own; the rest stays the library's.
TEST_F(AgentCatalogSourceListTest, TheAgentsFiguresReachTheLibrarysFolders) {
  // A local folder at -5 with two files of 10 and 20 bytes, which the agent does not report.
  ASSERT_NO_FATAL_FAILURE(start_agent());
  ASSERT_EQ(library_sql("INSERT INTO sources(id,path,label,added_at,kind,logical_name) "
                        "VALUES(-5,'/elsewhere','Local',2,'local','local folder');"
                        "INSERT INTO files(uuid,source_id,rel_path,name,ext,kind,size,mtime_ms,scanned_at) "
                        "VALUES('u1',-5,'a.jpg','a.jpg','jpg','photo',10,1,1),('u2',-5,'b.jpg','b.jpg','jpg','photo',20,1,1)"),
            "");
  // list_sources reconciles on its own; the test then rebuilds the expected page from the
  // library's records and the agent's reported figures.
  const auto answered = list_sources(*state);
  ASSERT_TRUE(answered) << answered.error();

  // What the library holds once reconciled, and what the agent reports.
  auto connection = open_library_db(*state);
  ASSERT_TRUE(connection) << connection.error();
  auto own = catalog::list_catalog_sources(connection->db, std::nullopt, true);
  ASSERT_TRUE(own) << own.error().to_string();
  // Two sources: the local one and the folder linked to the agent.
  ASSERT_EQ(own->size(), 2u);
  const auto folders = reconcile_agent_folders(*state);
  ASSERT_TRUE(folders) << folders.error();
  const auto raw = local_call("list_sources", *folders, nlohmann::json::object());
  ASSERT_TRUE(raw) << raw.error();
  const auto reported = decode_agent_sources(*raw);
  ASSERT_TRUE(reported) << reported.error();
  ASSERT_EQ(reported->size(), 1u);
  const catalog::Source& figures = reported->front();
  EXPECT_EQ(figures.id, agent->source_id());
  EXPECT_EQ(figures.photo_count, 1);
  EXPECT_EQ(figures.video_count, 1);
  EXPECT_TRUE(figures.last_scanned_at.has_value());

  std::vector<catalog::Source> expected = *own;
  catalog::Source& local_folder = expected[0];
  catalog::Source& linked = expected[1];
  ASSERT_EQ(local_folder.label, "Local");
  EXPECT_EQ(local_folder.photo_count, 2);
  EXPECT_EQ(local_folder.total_bytes, 30);
  ASSERT_EQ(linked.id, agent->source_id());
  // The library holds no files for the linked folder, so its count is 0 until the agent's figures
  // are merged.
  EXPECT_EQ(linked.photo_count, 0);
  EXPECT_EQ(linked.kind, "remote");
  // Only the linked record takes the agent's scan time and counts; its label, path and kind stay
  // the library's, and the local folder keeps its 2 photos and 30 bytes.
  linked.last_scanned_at = figures.last_scanned_at;
  linked.photo_count = figures.photo_count;
  linked.video_count = figures.video_count;
  linked.missing_count = figures.missing_count;
  linked.total_bytes = figures.total_bytes;
  linked.meta_error_count = figures.meta_error_count;
  linked.cloud_only_count = figures.cloud_only_count;
  linked.indexed_count = figures.indexed_count;
  // The answer must match the rebuilt page exactly as text.
  EXPECT_EQ(answered->dump(), page(expected));
}

}  // namespace morvane::desktop
