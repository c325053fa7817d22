// The pipeline record's one JSON form and the lenient reading of stored text.
#include <gtest/gtest.h>

#include <limits>

#include "morvane/agent/folders/source_pipeline.h"

namespace morvane::agent {
namespace {

// Every count is distinct and non-zero and there are two hash stages, so a field written in the
// wrong place or hashes reordered would fail the equality checks. Each stage brace list is name,
// total, done and failed, the order the expected JSON shows.
SourcePipeline sample() {
  SourcePipeline p;
  p.files = 3;
  p.photos = 2;
  p.videos = 1;
  p.bytes = 1000;
  p.metadata = {"metadata", 3, 2, 1};
  p.thumbnails = {"thumbnails", 3, 3, 0};
  p.hashes = {{"blake3", 3, 3, 0}, {"pdq", 2, 1, 1}};
  return p;
}

// The writer has exactly one form: no white space, keys in field order, and each stage as an
// object whose keys run name, total, done, failed.
TEST(SourcePipeline, WrittenCompactInItsKeyOrderAndReadBack) {
  const std::string text = write_pipeline_json(sample());
  EXPECT_EQ(text,
            R"({"files":3,"photos":2,"videos":1,"bytes":1000,"metadata":{"name":"metadata","total":3,"done":2,"failed":1},)"
            R"("thumbnails":{"name":"thumbnails","total":3,"done":3,"failed":0},"hashes":[{"name":"blake3","total":3,)"
            R"("done":3,"failed":0},{"name":"pdq","total":2,"done":1,"failed":1}]})");
  EXPECT_EQ(read_pipeline_json(text).value(), sample());

  // The name needs JSON escapes, and the largest uint64 (18446744073709551615) must come back
  // exactly. An empty hashes list is still written, as an empty array.
  SourcePipeline odd;
  odd.metadata.name = "quote\" back\\slash\nline";
  odd.bytes = std::numeric_limits<std::uint64_t>::max();
  const std::string odd_text = write_pipeline_json(odd);
  EXPECT_NE(odd_text.find(R"("hashes":[])"), std::string::npos);
  EXPECT_EQ(read_pipeline_json(odd_text).value(), odd);
}

TEST(SourcePipeline, ArrayFormAndExtraKeysRead) {
  // Positional form: the top-level values follow the object's key order, and each stage is a
  // four-value array. Only one hash stage is given here, hence the resize below.
  auto from_array = read_pipeline_json(
      R"([3, 2, 1, 1000, ["metadata", 3, 2, 1], ["thumbnails", 3, 3, 0], [["blake3", 3, 3, 0]]])");
  ASSERT_TRUE(from_array) << from_array.error().message();
  SourcePipeline expected = sample();
  expected.hashes.resize(1);
  EXPECT_EQ(*from_array, expected);

  // The keys are reversed. Unknown keys with nested values and a null inside a stage are skipped.
  // A stage given in array form inside the object form is accepted.
  const std::string with_extra =
      R"( { "extra": [1, {"a": 2}], "hashes": [], "bytes": 0, "videos": 0, "photos": 0, "files": 0,)"
      R"( "metadata": {"failed": 0, "done": 0, "total": 0, "name": "", "note": null},)"
      R"( "thumbnails": ["", 0, 0, 0] } )";
  EXPECT_TRUE(read_pipeline_json(with_extra)) << "keys in any order, others skipped, white space around";
}

TEST(SourcePipeline, AnythingOffReadsAsTheEmptyRecord) {
  const std::string good = write_pipeline_json(sample());
  std::string twice = good;
  // Position 1 is just after the opening brace, so "files" appears twice.
  twice.insert(1, R"("files":5,)");
  std::string negative = good;
  // 9 is the length of "files":3 with its quotes, so only that value changes.
  negative.replace(negative.find("\"files\":3"), 9, "\"files\":-1");
  std::string fraction = good;
  fraction.replace(fraction.find("\"files\":3"), 9, "\"files\":1.5");
  std::string exponent = good;
  exponent.replace(exponent.find("\"files\":3"), 9, "\"files\":1e2");
  // Each text must be refused by the strict reader, and the lenient reader must turn it into a
  // default record. The last two texts hold a stage array of three values and a stage whose name
  // is a number.
  const std::string cases[] = {
      "{}",                  // the column default
      R"({"files":5})",      // incomplete: never a partly filled record
      twice,                 // a key given twice
      negative,
      fraction,
      exponent,
      good + "x",            // text after the value
      "[1,2,3]",             // too few values
      "not json",
      R"({"files":0,"photos":0,"videos":0,"bytes":0,"metadata":["m",0,0],"thumbnails":["t",0,0,0],"hashes":[]})",
      R"({"files":0,"photos":0,"videos":0,"bytes":0,"metadata":[1,0,0,0],"thumbnails":["t",0,0,0],"hashes":[]})",
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(read_pipeline_json(text)) << text;
    EXPECT_EQ(read_stored_pipeline(text), SourcePipeline{}) << text;
  }
  // Trailing white space, as a stored column may carry, is still read as the full record.
  EXPECT_EQ(read_stored_pipeline(good + " \t\r\n"), sample());
}

TEST(SourcePipeline, StageValuesCarryTheFourKeys) {
  // Stage values are nlohmann JSON objects, so they compare with a built literal. The round trip
  // below goes through read_stage.
  const nlohmann::json value = stages_to_value(sample().hashes);
  ASSERT_TRUE(value.is_array());
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value[1], (nlohmann::json{{"name", "pdq"}, {"total", 2}, {"done", 1}, {"failed", 1}}));
  EXPECT_EQ(read_stage(stage_to_value(sample().metadata)).value(), sample().metadata);
}

}  // namespace
}  // namespace morvane::agent
