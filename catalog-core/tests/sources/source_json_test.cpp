// The page's form of a folder and its reader: key order, round trips from
// both forms, the role's forms and the exact failure messages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/answer_json.h"
#include "morvane/catalog/sources/source.h"

namespace morvane::catalog {
namespace {

// Reads JSON text with the shared answer parser into an nlohmann::json value.
nlohmann::json parse(const std::string& text) { return testing::parse_answer(text); }

// Sets only the fields that the serialised form never leaves null. Every other field keeps its
// default, which is written as null, or as false for online.
Source required_only() {
  Source s;
  s.id = 3;
  s.path = "/srv/photos";
  s.label = "Photos";
  s.added_at = 1'700'000'000;
  s.photo_count = 10;
  s.video_count = 2;
  s.missing_count = 1;
  s.total_bytes = 123'456'789;
  s.meta_error_count = 0;
  s.cloud_only_count = 0;
  s.indexed_count = 9;
  s.role = FolderRole::Auxiliary;
  s.kind = "local";
  return s;
}

// Also fills every optional field, including an empty user label, which must round-trip as ""
// rather than null, and a negative remote cursor.
Source every_field() {
  Source s = required_only();
  s.last_scanned_at = 1'700'000'500;
  s.logical_name = "Archive";
  s.user_label = "";
  s.category = "family";
  s.kind = "remote";
  s.agent_uuid = "agent-1";
  s.remote_folder_uuid = "folder-1";
  s.access_root = "smb://nas/photos";
  s.remote_data_version = 4;
  s.remote_cursor = -1;
  s.last_sync_at = 1'700'000'600;
  s.volume_uuid = "uuid:1234";
  s.volume_label = "Data";
  s.volume_kind = "internal";
  s.online = true;
  return s;
}

// Builds the array form from the serialised object's values in key order, one element per field,
// giving 27 for a Source.
nlohmann::json values_of(const Source& s) {
  nlohmann::json out = nlohmann::json::array();
  const auto written = serialize_source(s);
  for (const auto& [key, value] : written.items()) out.push_back(parse(value.dump()));
  return out;
}

struct Edit {
  std::string key;
  std::optional<std::string> value;  // JSON text; none removes the key
};

// Starts from the serialised required-only source, sets each edited key to its parsed JSON or
// removes it, and returns the text for decode_source.
std::string with_edits(const std::vector<Edit>& edits) {
  auto answer = serialize_source(required_only());
  for (const Edit& e : edits) {
    if (e.value) answer[e.key] = nlohmann::ordered_json::parse(*e.value);
    else answer.erase(e.key);
  }
  return answer.dump();
}

// Two sources count as the same when their serialised texts match, which compares every written
// field and their order.
bool same(const Source& a, const Source& b) { return serialize_source(a).dump() == serialize_source(b).dump(); }

}  // namespace

TEST(SourceJson, WrittenInFieldOrderAndReadBackFromBothForms) {
  // Keys come in field order, and unset optional fields are written as null rather than left out.
  EXPECT_EQ(serialize_source(required_only()).dump(),
            R"({"id":3,"path":"/srv/photos","label":"Photos","addedAt":1700000000,"lastScannedAt":null,)"
            R"("photoCount":10,"videoCount":2,"missingCount":1,"totalBytes":123456789,"metaErrorCount":0,)"
            R"("cloudOnlyCount":0,"indexedCount":9,"role":"auxiliary","logicalName":null,"userLabel":null,)"
            R"("category":null,"kind":"local","agentUuid":null,"remoteFolderUuid":null,"accessRoot":null,)"
            R"("remoteDataVersion":null,"remoteCursor":null,"lastSyncAt":null,"volumeUuid":null,)"
            R"("volumeLabel":null,"volumeKind":null,"online":false})");
  // Each source is decoded both from its object and from its array of values, and both results
  // must serialise back to the same text.
  for (const Source& s : {every_field(), required_only()}) {
    const auto from_object = decode_source(parse(serialize_source(s).dump()));
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_TRUE(same(*from_object, s)) << serialize_source(*from_object).dump();
    const auto from_array = decode_source(values_of(s));
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_TRUE(same(*from_array, s)) << serialize_source(*from_array).dump();
  }
  // The catalogue's own JSON carries the same members.
  nlohmann::json sorted;
  // to_json writes into an nlohmann::json object, which keeps its keys sorted, so the comparison
  // checks the members regardless of order.
  to_json(sorted, every_field());
  EXPECT_EQ(sorted, parse(serialize_source(every_field()).dump()));
}

TEST(SourceJson, ObjectFormCases) {
  Source without_online = every_field();
  without_online.online = false;
  auto answer = serialize_source(every_field());
  answer.erase("online");
  // Keys that differ from a field only by a trailing space or by case are ignored rather than read
  // as that field, and the removed online reads as false.
  answer["label "] = "not a field";
  answer["Online"] = true;
  const auto read = decode_source(parse(answer.dump()));
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(same(*read, without_online));

  std::string repeated = with_edits({});
  // The object now has "id" twice, first as a string and last as 77. The last one is read, and the
  // string causes no error.
  repeated.insert(1, R"("id":"first",)");
  repeated.insert(repeated.size() - 1, R"(,"id":77)");
  const auto last = decode_source(parse(repeated));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->id, 77);

  const struct {
    std::vector<Edit> edits;
    const char* message;
  } failures[] = {
      {{{"kind", std::nullopt}}, "missing field `kind`"},
      {{{"kind", std::nullopt}, {"role", std::nullopt}, {"label", std::nullopt}}, "missing field `label`"},
      {{{"indexedCount", std::nullopt}, {"addedAt", std::nullopt}}, "missing field `addedAt`"},
      {{{"online", "null"}}, "invalid type: null, expected a boolean"},
      {{{"online", "1"}}, "invalid type: integer `1`, expected a boolean"},
      {{{"photoCount", "3.0"}}, "invalid type: floating point `3.0`, expected i64"},
      {{{"id", "9223372036854775808"}}, "invalid value: integer `9223372036854775808`, expected i64"},
      {{{"path", "null"}}, "invalid type: null, expected a string"},
      {{{"logicalName", "[]"}}, "invalid type: sequence, expected a string"},
      {{{"lastScannedAt", "\"today\""}}, "invalid type: string \"today\", expected i64"},
      {{{"role", "\"Reference\""}}, "unknown variant `Reference`, expected `reference` or `auxiliary`"},
      {{{"role", "null"}}, "invalid type: null, expected string or map"},
      {{{"role", "1"}}, "invalid type: integer `1`, expected string or map"},
      {{{"role", "[\"reference\"]"}}, "invalid type: sequence, expected string or map"},
      {{{"role", "{}"}}, "invalid value: map, expected map with a single key"},
      {{{"role", R"({"reference":null,"auxiliary":null})"}}, "invalid value: map, expected map with a single key"},
      {{{"role", R"({"main":null})"}}, "unknown variant `main`, expected `reference` or `auxiliary`"},
      {{{"role", R"({"reference":1})"}}, "invalid type: integer `1`, expected unit"},
  };
  // When several fields are missing, the message names the one earliest in field order. Removing
  // kind, role and label reports label, and removing indexedCount and addedAt reports addedAt. 3.0
  // is refused as a float, and 9223372036854775808 is one past the i64 maximum.
  for (const auto& c : failures) {
    const std::string text = with_edits(c.edits);
    const auto got = decode_source(parse(text));
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), c.message) << text;
  }
}

// A role is read from a lower-case name, or from a map whose single key is that name with a null
// value. Other letter case, a leading space or a boolean give no role.
TEST(SourceJson, RoleForms) {
  const struct {
    const char* text;
    std::optional<FolderRole> role;
  } cases[] = {
      {R"("reference")", FolderRole::Reference},
      {R"("auxiliary")", FolderRole::Auxiliary},
      {R"({"reference":null})", FolderRole::Reference},
      {R"({"auxiliary":null})", FolderRole::Auxiliary},
      {R"("AUXILIARY")", std::nullopt},
      {R"(" reference")", std::nullopt},
      {R"(true)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decode_source_role(parse(c.text));
    // A failed decode is mapped to nullopt, so success and failure compare in one expression.
    EXPECT_EQ(got ? std::optional<FolderRole>(*got) : std::nullopt, c.role) << c.text;
  }
}

TEST(SourceJson, ArrayFormLengths) {
  const nlohmann::json full = values_of(every_field());
  ASSERT_EQ(full.size(), 27u);
  const auto first = [&](std::size_t n) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back(full[i]);
    return out;
  };
  // Leaving out only the last element, online, is accepted and reads as false, while the element
  // before it, volume_kind, is still read.
  const auto without_online = decode_source(first(26));
  ASSERT_TRUE(without_online) << without_online.error();
  EXPECT_FALSE(without_online->online);
  EXPECT_EQ(without_online->volume_kind, "internal");

  nlohmann::json longer = full;
  longer.push_back(0);
  const struct {
    nlohmann::json value;
    const char* message;
  } failures[] = {
      {first(25), "invalid length 25, expected struct Source with 27 elements"},
      {first(0), "invalid length 0, expected struct Source with 27 elements"},
      {longer, "invalid length 28, expected fewer elements in array"},
      {nlohmann::json::array({1, "p", "l", 0, nullptr, 0, 0, 0, 0, 0, 0, 0, "Auxiliary"}),
       "unknown variant `Auxiliary`, expected `reference` or `auxiliary`"},
      {"source", "invalid type: string \"source\", expected struct Source"},
      {nullptr, "invalid type: null, expected struct Source"},
  };
  // A 25-element array and an empty array both name the expected 27, and a 28-element array is
  // refused as too long. The 13-element array with "Auxiliary" at the role position reports the
  // role rather than its length, so elements are read in order before the short length is noticed.
  // A string or a null is not accepted as a Source at all.
  for (const auto& c : failures) {
    const auto got = decode_source(c.value);
    ASSERT_FALSE(got) << c.value.dump();
    EXPECT_EQ(got.error(), c.message) << c.value.dump();
  }
}

}  // namespace morvane::catalog
