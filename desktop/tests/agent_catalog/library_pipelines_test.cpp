// Folder pipelines read from the link's parsed text and written for the
// page: both forms of every record, unsigned counts, dropped keys, order.
#include "morvane/desktop/agent_catalog/library_pipelines.h"

#include <gtest/gtest.h>

#include <string>

#include "agent_catalog/catalogued_agent_fixture.h"
#include "support/fake_desktop.h"
#include "morvane/desktop/agent_catalog/folder_reconciliation.h"
#include "morvane/desktop/local_link/local_link.h"

namespace morvane::desktop {
namespace {

// Parses link text with read_local_answer. On a parse failure it records a test failure and
// returns null, so the case still runs.
nlohmann::json answer(const std::string& text) {
  auto parsed = read_local_answer(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : nlohmann::json();
}

// failed is raw JSON text, so a caller can put -1, 2.5 or a number past the u64 range in a stage.
std::string stage(const std::string& name, const std::string& failed = "0") {
  return R"({"name":")" + name + R"(","total":4,"done":3,"failed":)" + failed + "}";
}

// One element whose pipeline's `hashes` value (JSON text) is given, or
// left out when empty.
std::string element(const std::string& source_id, const std::string& hashes, const std::string& extra = "") {
  // Every other pipeline field is fixed: four files, three photos, one video, 1000 bytes, and
  // metadata and thumbnail stages at 4 total and 3 done.
  std::string pipeline = R"({"files":4,"photos":3,"videos":1,"bytes":1000,"metadata":)" + stage("metadata") +
                         R"(,"thumbnails":)" + stage("thumbnails");
  if (!hashes.empty()) pipeline += R"(,"hashes":)" + hashes;
  // extra is spliced right after sourceId, ahead of pipeline.
  return R"({"sourceId":)" + source_id + extra + R"(,"pipeline":)" + pipeline + "}}";
}

std::string written(const std::string& text) {
  const auto decoded = decode_source_pipelines(answer(text));
  // Decodes and then re-encodes, returning the error text on failure, so every case compares one
  // string.
  return decoded ? pipelines_json(*decoded).dump() : "error: " + decoded.error();
}

class AgentCatalogPipelinesTest : public testing::CataloguedAgentTest {};

const std::string kPageStage = R"({"name":"metadata","total":4,"done":3,"failed":0})";

}  // namespace

// Each input must come out as page JSON with a fixed key order. Stage keys are written as name,
// total, done, failed whatever order they arrived in. The array form of a record gives the same
// object, and u64 counts up to 18446744073709551615 survive exactly.
TEST(AgentCatalogPipelines, AnswersWrittenForThePage) {
  const std::string page_element =
      R"({"sourceId":3,"pipeline":{"files":4,"photos":3,"videos":1,"bytes":1000,"metadata":)" + kPageStage +
      R"(,"thumbnails":{"name":"thumbnails","total":4,"done":3,"failed":0},"hashes":[]}})";
  const struct {
    std::string text;
    std::string page;
  } cases[] = {
      {"[]", "[]"},
      {"[" + element("3", "[]") + "]", "[" + page_element + "]"},
      // Keys outside the records are dropped; the sourceId may repeat.
      {"[" + element("3", "[]", R"(,"label":"Pictures")") + "," + element("3", "[]") + "]",
       "[" + page_element + "," + page_element + "]"},
      // Every record may come as an array of its values.
      {R"([[3,[4,3,1,1000,["metadata",4,3,0],["thumbnails",4,3,0],[]]]])", "[" + page_element + "]"},
      {"[" + element("-2", R"([["blake3",18446744073709551615,1,0],{"name":"pdq","failed":2,"done":1,"total":3}])") +
           "]",
       R"([{"sourceId":-2,"pipeline":{"files":4,"photos":3,"videos":1,"bytes":1000,"metadata":)" + kPageStage +
           R"(,"thumbnails":{"name":"thumbnails","total":4,"done":3,"failed":0},"hashes":[{"name":"blake3",)"
           R"("total":18446744073709551615,"done":1,"failed":0},{"name":"pdq","total":3,"done":1,"failed":2}]}}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.text), c.page) << c.text;
}

// One bad record fails the whole answer with the decoder's message. A count past the u64 range
// reaches the decoder as a float, hence the floating-point message. In array form a stage needs
// exactly 4 elements, a pipeline 7 and a record 2.
TEST(AgentCatalogPipelines, FaultyAnswersFailWhole) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {"[" + element("3", "") + "]", "missing field `hashes`"},
      {"[" + element("3", "[" + stage("blake3", "-1") + "]") + "]", "invalid value: integer `-1`, expected u64"},
      {"[" + element("3", "[" + stage("blake3", "2.5") + "]") + "]",
       "invalid type: floating point `2.5`, expected u64"},
      {"[" + element("3", "[" + stage("blake3", "18446744073709551616") + "]") + "]",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"[" + element("3", "{}") + "]", "invalid type: map, expected a sequence"},
      {"[" + element("3", R"([{"total":1,"done":1,"failed":0}])") + "]", "missing field `name`"},
      {"[" + element("3", R"([["blake3",1,1]])") + "]", "invalid length 3, expected struct Stage with 4 elements"},
      {"[" + element("9223372036854775808", "[]") + "]",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"[" + element("3", "[]") + R"(,{"sourceId":4}])", "missing field `pipeline`"},
      {R"([[3,[4,3,1,1000]]])", "invalid length 4, expected struct SourcePipeline with 7 elements"},
      {R"([[3]])", "invalid length 1, expected struct SourcePipelineOut with 2 elements"},
      {R"([5])", "invalid type: integer `5`, expected struct SourcePipelineOut"},
  };
  for (const auto& c : cases) {
    const auto got = decode_source_pipelines(answer(c.text));
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.message) << c.text;
  }
}

// The real agent's answer passes to the page record for record, under the
// library's (reconciled) source id.
TEST_F(AgentCatalogPipelinesTest, TheAgentsPipelinesPassThrough) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  // The page's answer must equal a direct pipelines call with the reconciled folders, decoded and
  // re-encoded; the one folder reports 2 files, 1 photo and 1 video under the agent's source id.
  const auto page = library_pipelines(*state);
  ASSERT_TRUE(page) << page.error();
  const auto folders = reconcile_agent_folders(*state);
  ASSERT_TRUE(folders) << folders.error();
  const auto raw = local_call("pipelines", *folders, nlohmann::json::object());
  ASSERT_TRUE(raw) << raw.error();
  const auto decoded = decode_source_pipelines(*raw);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(page->dump(), pipelines_json(*decoded).dump());
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0]["sourceId"], agent->source_id());
  EXPECT_EQ((*page)[0]["pipeline"]["files"], 2);
  EXPECT_EQ((*page)[0]["pipeline"]["photos"], 1);
  EXPECT_EQ((*page)[0]["pipeline"]["videos"], 1);

  // Without the agent the link's own text is the answer.
  test_support::ScopedEnv env;
  // With the socket path naming no file, library_pipelines fails with kAgentNotRunning.
  env.set("MORVANE_AGENT_SOCKET", (dir() / "no-agent.sock").string());
  const auto stopped = library_pipelines(*state);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kAgentNotRunning);
}

}  // namespace morvane::desktop
