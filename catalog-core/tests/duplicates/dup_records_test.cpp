/*
 * Checks the JSON reading and writing of duplicate-finding records: groups with their members and
 * rule traces, whole results, saved results and lists of selected ids. Writing puts every key in a
 * fixed order and writes absent optional fields and non-finite numbers as null. Floats are always
 * written with a fraction or an exponent, so reading a written text gives back an equal record.
 * Reading accepts objects or positional arrays, skips unknown keys and keeps the last of repeated
 * evidence names. It fails with a message ending in the line and column of the last character
 * read, compared here as exact strings.
 */
#include "morvane/catalog/duplicates/dup_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace morvane::catalog {
namespace {

// A member with every one of its 47 keys filled, in writing order.
const std::string kFullMember =
    R"({"id":7,"uuid":"u-1","sourceId":2,"name":"a \"b\"\\c.jpg","fullPath":"/p/a.jpg","relPath":"a.jpg",)"
    R"("kind":"photo","ext":"JPG","size":1024,"width":4000,"height":3000,"durationSecs":1.5,)"
    R"("takenAt":-1000,"make":"Maker\u0001","model":"M\n\t","lens":"L\b\f\r","iso":200,"fNumber":2.8,)"
    R"("exposureTime":0.004,"focalLength":35.0,"flash":"Off","subjectDistance":1e+300,"gpsLat":-33.5,)"
    R"("gpsLon":151.25,"gpsAlt":0.0,"gpsImgDirection":90.0,"gpsImgDirectionRef":"T",)"
    R"("originalFileName":"IMG_1.JPG","sequenceNumber":3,"cameraSerialNumber":"S","imageUniqueId":"I",)"
    R"("software":"ünï","colorSpace":"sRGB","mimeType":"image/jpeg","quality":92.5,)"
    R"("mtimeMs":1700000000000,"isBest":false,"matchKind":"similar","percent":97.25,"label":"Very close",)"
    R"("reasons":["same camera","same time"],"stage":"perceptual","evidence":{"consensus":98.0,"pdq":96.5},)"
    R"("basePercent":95.0,"metadataAdjustment":2.25,"scoreExplanation":["one","two"],"mediaBytes":900})";

// Only the keys a member must have. The optional ones come back written as null, while
// basePercent, metadataAdjustment and scoreExplanation come back as 0.0, 0.0 and [].
const std::string kRequiredOnly =
    R"({"id":1,"uuid":"","sourceId":1,"name":"n","fullPath":"/n","relPath":"n","kind":"video","ext":"mp4",)"
    R"("size":5,"mtimeMs":0,"isBest":true,"matchKind":"exact","percent":100,"label":"","reasons":[],)"
    R"("stage":"exact","evidence":{}})";

// Wraps the given member text in a group with a single rule-trace entry.
std::string group_with(const std::string& members) {
  return R"({"id":0,"kind":"similar","minPercent":97.25,"totalBytes":1029,"reclaimableBytes":1024,"members":[)" +
         members + R"(],"ruleTrace":[{"stage":1,"rule":"r","outcome":"o","detail":"d","remaining":1}]})";
}

TEST(DupRecordsJson, WrittenTextsReadBackByteForByte) {
  // kRequiredOnly as it is written back: every key present, and 100 written as 100.0.
  const std::string required_written =
      R"({"id":1,"uuid":"","sourceId":1,"name":"n","fullPath":"/n","relPath":"n","kind":"video","ext":"mp4",)"
      R"("size":5,"width":null,"height":null,"durationSecs":null,"takenAt":null,"make":null,"model":null,)"
      R"("lens":null,"iso":null,"fNumber":null,"exposureTime":null,"focalLength":null,"flash":null,)"
      R"("subjectDistance":null,"gpsLat":null,"gpsLon":null,"gpsAlt":null,"gpsImgDirection":null,)"
      R"("gpsImgDirectionRef":null,"originalFileName":null,"sequenceNumber":null,"cameraSerialNumber":null,)"
      R"("imageUniqueId":null,"software":null,"colorSpace":null,"mimeType":null,"quality":null,"mtimeMs":0,)"
      R"("isBest":true,"matchKind":"exact","percent":100.0,"label":"","reasons":[],"stage":"exact",)"
      R"("evidence":{},"basePercent":0.0,"metadataAdjustment":0.0,"scoreExplanation":[],"mediaBytes":null})";
  // The evidence case drops kRequiredOnly's opening brace and its last 15 characters: the comma,
  // "evidence":{} and the closing brace. This lets the out-of-order evidence lead the member. 13
  // is the length of "evidence":{} with its quotes.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {group_with(kFullMember), group_with(kFullMember)},
      {group_with(kRequiredOnly), group_with(required_written)},
      {R"({"id":3,"kind":"exact","minPercent":100,"totalBytes":0,"reclaimableBytes":0,"members":[]})",
       R"({"id":3,"kind":"exact","minPercent":100.0,"totalBytes":0,"reclaimableBytes":0,"members":[],"ruleTrace":[]})"},
      // Out-of-order evidence comes back sorted; a later repeated name wins.
      {group_with(R"({"evidence":{"pdq":1,"consensus":2,"pdq":3},)" + kRequiredOnly.substr(1, kRequiredOnly.size() - 1 - 15) + "}"),
       group_with(required_written.substr(0, required_written.find(R"("evidence":{})")) +
                  R"("evidence":{"consensus":2.0,"pdq":3.0})" +
                  required_written.substr(required_written.find(R"("evidence":{})") + 13))},
      // The positional forms: a group cut after its members; unknown keys skipped.
      {R"([0,{"similar":null},50,2,1,[],"ignored?"])", ""},
      {R"( [0, "exact", 1e2, 2, 1, []] )",
       R"({"id":0,"kind":"exact","minPercent":100.0,"totalBytes":2,"reclaimableBytes":1,"members":[],"ruleTrace":[]})"},
      {R"({"x":{"deep":[1,{"a":null}]},"id":0,"kind":{"exact":null},"minPercent":1,"totalBytes":-2,)"
       R"("reclaimableBytes":1,"members":[],"ruleTrace":[[1,"r","o","d",0]]})",
       R"({"id":0,"kind":"exact","minPercent":1.0,"totalBytes":-2,"reclaimableBytes":1,"members":[],)"
       R"("ruleTrace":[{"stage":1,"rule":"r","outcome":"o","detail":"d","remaining":0}]})"},
  };
  // Of the positional cases, the first fails because its seventh element is a string where the
  // rule-trace list goes. The second has only six elements, so its rule trace is written as empty.
  // The last also reads kind in its {"exact":null} form and a rule-trace entry given as an array.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto group = read_dup_group(c.in);
    // An empty expected text means the read must fail.
    if (c.out.empty()) {
      EXPECT_FALSE(group.has_value());
      continue;
    }
    ASSERT_TRUE(group.has_value()) << group.error().text();
    EXPECT_EQ(serialize_dup_group(*group), c.out);
    // Reading the written text back gives an equal group, so nothing is lost in writing.
    EXPECT_EQ(read_dup_group(serialize_dup_group(*group)), group);
  }
  auto full = read_dup_group(group_with(kFullMember));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->members.at(0).subject_distance, 1e300);
  EXPECT_EQ(full->members.at(0).software, "ünï");
  EXPECT_EQ(full->members.at(0).make, std::string("Maker\x01"));
}

TEST(DupRecordsJson, ResultFormAndNumbers) {
  DupResult result;
  // Values outside their usual range are written as given: a negative count, NaN, the largest
  // 64-bit unsigned value, and repeated or negative ids.
  result.scanned_files = -4;
  result.threshold = std::numeric_limits<double>::quiet_NaN();
  result.elapsed_ms = 18446744073709551615ull;
  result.selected_ids = {5, -1, 5};
  DupGroup group;
  group.min_percent = std::numeric_limits<double>::infinity();
  DupMember member;
  member.gps_lat = std::numeric_limits<double>::quiet_NaN();
  member.percent = 0.1;
  member.evidence = {{"z", 1e-7}, {"a", 123456789012.0}};
  group.members = {member};
  result.groups = {group};
  const std::string text = serialize_dup_result(result);
  // The first "]}]," closes the last rule trace, the group and the groups list, so the rest is the
  // result's own keys. NaN and the unset rule set are both written as null.
  EXPECT_EQ(text.substr(text.find("]}],") + 4),
            R"("scannedFiles":-4,"exactGroups":0,"similarGroups":0,"duplicateFiles":0,"reclaimableBytes":0,)"
            R"("threshold":null,"elapsedMs":18446744073709551615,"selectedIds":[5,-1,5],"ruleSet":null})");
  // Infinity is written as null too.
  EXPECT_NE(text.find(R"("minPercent":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("gpsLat":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("percent":0.1,)"), std::string::npos);
  // Evidence comes out sorted by name. 1e-7 is written in exponent form as 1e-07, while the whole
  // number 123456789012 keeps ".0".
  EXPECT_NE(text.find(R"("evidence":{"a":123456789012.0,"z":1e-07})"), std::string::npos);
  // For this result the saved form is the same text as the plain form.
  EXPECT_EQ(serialize_saved_dup_result(result), text);
  EXPECT_EQ(write_id_list({}), "[]");

  // A result object with only its required keys; ruleSet null reads as none.
  auto minimal = read_saved_dup_result(
      R"({"groups":[],"scannedFiles":-1,"exactGroups":0,"similarGroups":0,"duplicateFiles":0,)"
      R"("reclaimableBytes":0,"threshold":0.5,"elapsedMs":3,"ruleSet":null})");
  // An absent selectedIds reads as empty, and a null ruleSet as none.
  ASSERT_TRUE(minimal.has_value()) << minimal.error().text();
  EXPECT_TRUE(minimal->selected_ids.empty());
  EXPECT_FALSE(minimal->rule_set.has_value());
  EXPECT_EQ(read_saved_dup_result(serialize_dup_result(*minimal)), minimal);
}

// Cuts "key":value and the comma after it from kRequiredOnly. The value ends at the first comma or
// closing brace after the colon, so only flat values can be cut, and the key must be present.
std::string member_without(const std::string& key) {
  std::string m = kRequiredOnly;
  auto at = m.find("\"" + key + "\":");
  auto end = m.find_first_of(",}", m.find(':', at));
  if (m[end] == ',') ++end;
  return m.erase(at, end - at);
}

TEST(DupRecordsJson, ReaderMessagesWithPositions) {
  // g is 84 characters and stops before the members value. In g followed by [{"isBest":1}]}, the 1
  // therefore sits at column 96.
  const std::string g = R"({"id":0,"kind":"exact","minPercent":1,"totalBytes":0,"reclaimableBytes":0,"members":)";
  // 126 opening and 126 closing brackets under an unknown key. The text is 5 + 252 + 1 = 258
  // characters, so the missing-id error points at its last character.
  const std::string deep_skip = R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // Columns count from 1, so "{}" reports column 2 and empty input reports column 0. When both
  // mtimeMs and isBest are cut, mtimeMs is named, the earlier of the two in writing order.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":0})", "missing field `kind` at line 1 column 8"},
      {R"({"id":0,"id":1})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected usize at line 1 column 8"},
      {R"({"totalBytes":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 17"},
      {R"({"kind":"Exact"})", "unknown variant `Exact`, expected `exact` or `similar` at line 1 column 15"},
      {R"({"kind":{"exact":1}})", "invalid type: integer `1`, expected unit at line 1 column 18"},
      {R"({"kind":{"exact":null,"similar":null}})", "expected value at line 1 column 22"},
      {R"({"kind":{}})", "expected value at line 1 column 10"},
      {R"({"kind":5})", "expected value at line 1 column 9"},
      {R"({"minPercent":null})", "invalid type: null, expected f64 at line 1 column 18"},
      {g + "[]," + R"("ruleTrace":null})", "invalid type: null, expected a sequence at line 1 column 103"},
      {g + "null}", "invalid type: null, expected a sequence at line 1 column 88"},
      {"[0,\"exact\",1,2,3]", "invalid length 5, expected struct DupGroup with 7 elements at line 1 column 17"},
      {"[0,\"exact\",1,2,3,[],[],8]", "trailing characters at line 1 column 24"},
      {"[0,\"exact\",1,2,3,[],[],]", "trailing comma at line 1 column 24"},
      {g + "[]}\n{}", "trailing characters at line 2 column 1"},
      {"\"g\"", "invalid type: string \"g\", expected struct DupGroup at line 1 column 3"},
      {"{\n\"id\":\n  7.0}", "invalid type: floating point `7.0`, expected usize at line 3 column 5"},
      {g + "[" + member_without("uuid") + "]}", "missing field `uuid` at line 1 column 297"},
      {g + "[" + member_without("mtimeMs").replace(member_without("mtimeMs").find("\"isBest\":true,"), 14, "") + "]}",
       "missing field `mtimeMs` at line 1 column 281"},
      {g + "[{\"width\":12.0}]}", "invalid type: floating point `12.0`, expected i64 at line 1 column 98"},
      {g + "[{\"basePercent\":null}]}", "invalid type: null, expected f64 at line 1 column 104"},
      {g + "[{\"percent\":1,\"percent\":2}]}", "duplicate field `percent` at line 1 column 107"},
      {g + "[{\"isBest\":1}]}", "invalid type: integer `1`, expected a boolean at line 1 column 96"},
      {g + "[[1]]}", "invalid length 1, expected struct DupMember with 47 elements at line 1 column 88"},
      {deep_skip, "missing field `id` at line 1 column 258"},
      {R"({"x":)" + std::string(127, '['), "recursion limit exceeded at line 1 column 132"},
      {R"({"id":01})", "invalid number at line 1 column 8"},
      {R"({"id":1e999})", "number out of range at line 1 column 11"},
      {R"({"id":99999999999999999999})", "invalid type: floating point `100000000000000000000.0`, expected usize at line 1 column 26"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"id" 0})", "expected `:` at line 1 column 7"},
      {R"({"id":0 "kind")", "expected `,` or `}` at line 1 column 9"},
      {R"({id:0})", "key must be a string at line 1 column 2"},
      {R"({"id":0,})", "trailing comma at line 1 column 9"},
      {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"id":0)", "EOF while parsing an object at line 1 column 7"},
      {R"({"x":"ab)", "EOF while parsing a string at line 1 column 8"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // A whole number too large for 64 bits is read as floating point. So 99999999999999999999 is
  // reported as 100000000000000000000.0 rather than as out of range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto group = read_dup_group(c.text);
    ASSERT_FALSE(group.has_value());
    EXPECT_EQ(group.error().text(), c.error);
  }
  // 127 levels of the record's own nesting are fine; the member's reasons sit at level 4.
  EXPECT_FALSE(read_dup_group(deep_skip).error().message.starts_with("recursion"));
}

TEST(DupRecordsJson, SelectedIdLists) {
  // Ids are signed 64-bit: 9223372036854775807 is accepted and one more is an invalid value.
  // Spaces, tabs, CR and LF may stand between tokens.
  struct Case {
    std::string text;
    std::string outcome;  // the ids written back, or the error
  } cases[] = {
      {"[]", "[]"},
      {" \n[ 1 ,\t-2,\r\n9223372036854775807 ]", "[1,-2,9223372036854775807]"},
      {"[1.0]", "invalid type: floating point `1.0`, expected i64 at line 1 column 4"},
      {"[\"1\"]", "invalid type: string \"1\", expected i64 at line 1 column 4"},
      {"[null]", "invalid type: null, expected i64 at line 1 column 5"},
      {"[9223372036854775808]", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 20"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ids = parse_selected_ids(c.text);
    // A successful read is written back, so both outcomes compare as text.
    EXPECT_EQ(ids ? write_id_list(*ids) : ids.error().text(), c.outcome);
  }
  // The out-parameter reports how far the read got. For " [3] x" that is the space and "[3]", 4
  // characters, so trailing text is no error here, unlike in read_dup_group.
  std::size_t consumed = 0;
  ASSERT_TRUE(parse_selected_ids(" [3] x", &consumed).has_value());
  EXPECT_EQ(consumed, 4u);
}

}  // namespace
}  // namespace morvane::catalog
