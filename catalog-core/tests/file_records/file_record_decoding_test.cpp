// Reading file records and vault marks from the agent's parsed answers:
// both forms, every kind of field, and the exact failure messages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/answer_json.h"
#include "morvane/catalog/file_records/file_record_json.h"
#include "morvane/catalog/file_records/vault_mark.h"

namespace morvane::catalog {
namespace {

nlohmann::json parse(const std::string& text) { return testing::parse_answer(text); }

// The page's form of a record, read back as the agent would send it.
nlohmann::json as_answer(const FileRecord& record) { return parse(serialize_file_record(record).dump()); }

// Its values alone, in key order: the array form.
nlohmann::json as_array(const FileRecord& record) {
  nlohmann::json out = nlohmann::json::array();
  const auto written = serialize_file_record(record);
  // items() follows the serializer's key order, so position i of the array is the i-th written
  // key. Each value is reparsed from its own text, so the vault entry stays an object inside the
  // array.
  for (const auto& [key, value] : written.items()) out.push_back(parse(value.dump()));
  return out;
}

// Sets only the fields the decoding tests treat as required. uuid and every metadata field keep
// their defaults, which the serializer writes as "" for uuid and null elsewhere.
FileRecord required_only() {
  FileRecord r;
  r.id = 41;
  r.source_id = 2;
  r.rel_path = "trip/IMG_1.HEIC";
  r.full_path = "/media/photos/trip/IMG_1.HEIC";
  r.name = "IMG_1.HEIC";
  r.ext = "heic";
  r.kind = "photo";
  r.size = 2'048'000;
  r.mtime_ms = 1'700'000'000'555;
  r.availability = "local";
  r.meta_state = "pending";
  r.scanned_at = 1'700'000'100;
  return r;
}

// Fills every optional field with values that probe edge cases: a negative taken_at, an empty
// model string that must stay text, an error text with quotes and a newline that must survive
// escaping, a 64-character hash, and a vault mark with all eight values.
FileRecord every_field() {
  FileRecord r = required_only();
  r.uuid = "5d1c0b7e-1111-4222-8333-944455556666";
  MediaMetadata& m = r.metadata;
  m.taken_at = -86'400'000;
  m.taken_source = "exif";
  m.width = 4032;
  m.height = 3024;
  m.orientation = 6;
  m.duration_secs = 0.25;
  m.make = "Maker";
  m.model = "";
  m.lens = "24-70 mm";
  m.iso = 200;
  m.f_number = 2.8;
  m.exposure_time = 0.004;
  m.focal_length = 35;
  m.flash = "Off, Did not fire";
  m.subject_distance = 1.5;
  m.gps_lat = 52.52;
  m.gps_lon = -13.405;
  m.gps_alt = 34.5;
  m.gps_img_direction = 271.25;
  m.gps_img_direction_ref = "T";
  m.original_file_name = "DSC_0001.NEF";
  m.sequence_number = 3;
  m.camera_serial_number = "SN-9";
  m.image_unique_id = "abc";
  m.software = "Ver.1.00";
  m.color_space = "sRGB";
  m.content_identifier = "CI-1";
  m.mime_type = "image/heic";
  m.quality = 87.5;
  m.error = "warning: \"odd\" tag\n";
  r.meta_state = "ok";
  r.missing_at = 1'700'000'200;
  r.content_hash = std::string(64, 'f');
  r.hash_verified_at = 1'700'000'300;
  // The positional order is state, percent, item_id, item_name, item_key, uploaded_at,
  // uploaded_by, vault, matching the vault's serialized key order.
  r.vault = VaultMark{"similar", 93.75, 12, "IMG_1 copy", "vault/2023/IMG_1.heic", 1'690'000'000'000, "Ana", "Family"};
  return r;
}

// A change to the answer of required_only(): `value` replaces the key's
// value (written as JSON text), or removes the key when absent.
struct Edit {
  std::string key;
  // Parsed as JSON text, so "\"panorama\"" gives a string and "12" an integer. std::nullopt erases
  // the key instead of writing null.
  std::optional<std::string> value;
};

std::string with_edits(const std::vector<Edit>& edits) {
  auto answer = serialize_file_record(required_only());
  // Removing vault here lets the tests check that an object without the key still decodes. It also
  // lets a "vault" edit add the key back at the end.
  answer.erase("vault");  // as the object form may leave it out
  for (const Edit& e : edits) {
    // Edits run in order, so a later edit of the same key wins. A key not already present, such as
    // "Id" or "extra", is appended after the existing keys.
    if (e.value) answer[e.key] = nlohmann::ordered_json::parse(*e.value);
    else answer.erase(e.key);
  }
  return answer.dump();
}

}  // namespace

TEST(FileRecordDecoding, EveryFieldReadsBackFromBothForms) {
  const FileRecord full = every_field();
  // Both the full record and the minimal one are checked, so null and present values each go
  // through both forms.
  for (const FileRecord& record : {full, required_only()}) {
    const auto from_object = decode_file_record(as_answer(record));
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(*from_object, record);
    const auto from_array = decode_file_record(as_array(record));
    ASSERT_TRUE(from_array) << from_array.error();
    EXPECT_EQ(*from_array, record);
    // The page receives the same text the agent wrote.
    EXPECT_EQ(serialize_file_record(*from_object).dump(), serialize_file_record(record).dump());
  }
}

TEST(FileRecordDecoding, ObjectFormCases) {
  const auto expect_record = [](const std::string& text, const FileRecord& want) {
    const auto got = decode_file_record(parse(text));
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, want) << text;
  };
  FileRecord r = required_only();
  expect_record(with_edits({}), r);
  // A missing uuid decodes to "" like the default, and null for takenAt or vault reads as absent,
  // so all three give back the unchanged record.
  expect_record(with_edits({{"uuid", std::nullopt}, {"takenAt", "null"}, {"vault", "null"}}), r);
  // Unknown keys are skipped without looking inside them. That includes "Id", which differs from
  // "id" only in case, and nested values whose own "id" is a string.
  expect_record(with_edits({{"Id", "5"}, {"extra", R"({"nested":[1,{"id":"x"}]})"}, {"list", "[null,true]"}}), r);

  FileRecord odd = required_only();
  odd.kind = "panorama";
  odd.availability = "";
  odd.size = -1;
  odd.metadata.duration_secs = 12.0;
  odd.metadata.taken_at = 0;
  // The decoder accepts values outside the usual sets (an unknown kind, empty availability, a
  // negative size). The integer 12 is read into the double durationSecs as 12.0, and takenAt 0 is
  // kept as a present value, distinct from null.
  expect_record(with_edits({{"kind", "\"panorama\""}, {"availability", "\"\""}, {"size", "-1"},
                            {"durationSecs", "12"}, {"takenAt", "0"}}),
                odd);

  // A key the text repeats reaches the reader once, with its last value.
  FileRecord repeated = required_only();
  repeated.id = 9;
  std::string text = with_edits({});
  // Inserting at 1 puts "id":"first" right after the opening brace, ahead of every key. Inserting
  // at size()-1 puts ,"id":9 just before the closing brace. The text then holds id three times
  // ("first", 41, 9): the result is 9, and "first" causes no type error.
  text.insert(1, R"("id":"first",)");
  text.insert(text.size() - 1, R"(,"id":9)");
  expect_record(text, repeated);

  // Each row edits the required_only answer. When several problems exist, the message names the
  // field that comes first in record order, not in edit order: with scannedAt and metaState both
  // gone, metaState is reported because it precedes scannedAt. "2e3" counts as floating point
  // although it is integral, and 9223372036854775808 is one past the i64 maximum, so it fails as a
  // value, not a type. "ID" does not stand in for "id". The last row is a nested mark lacking its
  // own "vault" key.
  const struct {
    std::vector<Edit> edits;
    const char* message;
  } failures[] = {
      {{{"uuid", "null"}}, "invalid type: null, expected a string"},
      {{{"takenAt", "1.5"}}, "invalid type: floating point `1.5`, expected i64"},
      {{{"takenAt", "2e3"}}, "invalid type: floating point `2000.0`, expected i64"},
      {{{"size", "5.0"}}, "invalid type: floating point `5.0`, expected i64"},
      {{{"size", "9223372036854775808"}}, "invalid value: integer `9223372036854775808`, expected i64"},
      {{{"gpsLat", "\"52.5\""}}, "invalid type: string \"52.5\", expected f64"},
      {{{"kind", "null"}}, "invalid type: null, expected a string"},
      {{{"make", "7"}}, "invalid type: integer `7`, expected a string"},
      {{{"scannedAt", "true"}}, "invalid type: boolean `true`, expected i64"},
      {{{"id", std::nullopt}}, "missing field `id`"},
      {{{"id", std::nullopt}, {"sourceId", std::nullopt}}, "missing field `id`"},
      {{{"sourceId", std::nullopt}, {"relPath", std::nullopt}}, "missing field `sourceId`"},
      {{{"scannedAt", std::nullopt}, {"metaState", std::nullopt}}, "missing field `metaState`"},
      {{{"id", std::nullopt}, {"ID", "41"}}, "missing field `id`"},
      // Missing keys count only once every present entry has been read.
      {{{"kind", std::nullopt}, {"width", "\"wide\""}}, "invalid type: string \"wide\", expected i64"},
      {{{"vault", "true"}}, "invalid type: boolean `true`, expected struct VaultMark"},
      {{{"vault", R"({"state":"backed_up","percent":100,"itemId":1,"itemName":"n","itemKey":"k"})"}},
       "missing field `vault`"},
  };
  // Every failure case must be rejected, and the message must match exactly.
  for (const auto& c : failures) {
    const std::string answer = with_edits(c.edits);
    const auto got = decode_file_record(parse(answer));
    ASSERT_FALSE(got) << answer;
    EXPECT_EQ(got.error(), c.message) << answer;
  }
}

TEST(FileRecordDecoding, ArrayFormAndOtherValues) {
  // The array form has one position per serialized key, 47 in all.
  const nlohmann::json full = as_array(every_field());
  ASSERT_EQ(full.size(), 47u);
  const auto first = [&](std::size_t n) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back(full[i]);
    return out;
  };
  nlohmann::json longer = full;
  longer.push_back(nullptr);
  nlohmann::json faulty_and_long = longer;
  // Index 8 is size. The wrong type there is reported before the surplus 48th element, so
  // positions are read in order before the length is checked.
  faulty_and_long[8] = "big";
  nlohmann::json null_required = full;
  // Index 2 is sourceId, a required position, so null is rejected there.
  null_required[2] = nullptr;

  // A short array fails at the first absent position, reported as the count of entries read. Only
  // the uuid position at index 1 is filled in when absent, so a one-element array counts as two
  // and fails at sourceId. Arrays cut at 0, 2, 20 and 46 report their own length, which means even
  // the vault position must be present in this form.
  const struct {
    nlohmann::json value;
    const char* message;
  } cases[] = {
      {first(46), "invalid length 46, expected struct FileRecord with 47 elements"},
      {first(20), "invalid length 20, expected struct FileRecord with 47 elements"},
      {first(2), "invalid length 2, expected struct FileRecord with 47 elements"},
      // The second value has a default; the third does not.
      {first(1), "invalid length 2, expected struct FileRecord with 47 elements"},
      {first(0), "invalid length 0, expected struct FileRecord with 47 elements"},
      {longer, "invalid length 48, expected fewer elements in array"},
      {faulty_and_long, "invalid type: string \"big\", expected i64"},
      {null_required, "invalid type: null, expected i64"},
      {nullptr, "invalid type: null, expected struct FileRecord"},
      {"record", "invalid type: string \"record\", expected struct FileRecord"},
      {3, "invalid type: integer `3`, expected struct FileRecord"},
      {false, "invalid type: boolean `false`, expected struct FileRecord"},
  };
  for (const auto& c : cases) {
    const auto got = decode_file_record(c.value);
    ASSERT_FALSE(got) << c.value.dump();
    EXPECT_EQ(got.error(), c.message) << c.value.dump();
  }

  // Every optional position may hold null.
  nlohmann::json nulls = as_array(required_only());
  const auto got = decode_file_record(nulls);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, required_only());
}

TEST(VaultMarkReading, MarkCases) {
  // The constructor order is state, percent, item_id, item_name, item_key, uploaded_at,
  // uploaded_by, vault. This mark has no upload fields.
  const VaultMark six{"backed_up", 100.0, -5, "IMG_2.jpg", "k/IMG_2.jpg", std::nullopt, std::nullopt, "Home"};
  const struct {
    const char* text;
    // The outer optional holds the expected result. An engaged outer with a disengaged inner means
    // a successful read of "null" into no mark.
    std::optional<std::optional<VaultMark>> mark;  // none: a failure
    const char* message;
  } cases[] = {
      {"null", std::optional<VaultMark>(), ""},
      {R"({"state":"backed_up","percent":100,"itemId":-5,"itemName":"IMG_2.jpg","itemKey":"k/IMG_2.jpg","vault":"Home"})",
       six, ""},
      {R"({"state":"backed_up","percent":100,"itemId":-5,"itemName":"IMG_2.jpg","itemKey":"k/IMG_2.jpg","vault":"Home",)"
       R"("uploadedAt":null,"uploadedBy":null,"note":{"any":[1.5]},"State":7})",
       six, ""},
      {R"(["backed_up",100,-5,"IMG_2.jpg","k/IMG_2.jpg",null,null,"Home"])", six, ""},
      {R"(["similar",-12,3,"n","k",1690000000000,"Ana","V"])",
       VaultMark{"similar", -12.0, 3, "n", "k", 1'690'000'000'000, "Ana", "V"}, ""},
      {R"({"state":"x","state":"similar","percent":0.5,"itemId":3,"itemName":"n","itemKey":"k","vault":"V"})",
       VaultMark{"similar", 0.5, 3, "n", "k", std::nullopt, std::nullopt, "V"}, ""},
      {R"({"state":"s","percent":1,"itemId":7.0,"itemName":"n","itemKey":"k","vault":"V"})", std::nullopt,
       "invalid type: floating point `7.0`, expected i64"},
      {R"({"state":"s","percent":1,"itemId":9223372036854775808,"itemName":"n","itemKey":"k","vault":"V"})",
       std::nullopt, "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"state":"s","percent":1,"itemId":1,"itemName":"n","itemKey":"k","vault":"V","uploadedAt":18446744073709551615})",
       std::nullopt, "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"state":null,"percent":1,"itemId":1,"itemName":"n","itemKey":"k","vault":"V"})", std::nullopt,
       "invalid type: null, expected a string"},
      {R"({"state":"s","percent":null,"itemId":1,"itemName":"n","itemKey":"k","vault":"V"})", std::nullopt,
       "invalid type: null, expected f64"},
      {R"({"state":"s","percent":1,"itemId":1,"itemName":"n","itemKey":"k","vault":"V","uploadedBy":5})",
       std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"state":"s","percent":1,"itemId":1,"itemName":"n","itemKey":"k","vault":"V","uploadedAt":"x"})",
       std::nullopt, "invalid type: string \"x\", expected i64"},
      {"{}", std::nullopt, "missing field `state`"},
      {R"({"state":"s","itemId":1,"itemName":"n","itemKey":"k"})", std::nullopt, "missing field `percent`"},
      {R"(["s",1,1,"n","k",null,null])", std::nullopt, "invalid length 7, expected struct VaultMark with 8 elements"},
      {R"(["s",1,1,"n","k",null,null,"V",null])", std::nullopt, "invalid length 9, expected fewer elements in array"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct VaultMark"},
      {"\"backed_up\"", std::nullopt, "invalid type: string \"backed_up\", expected struct VaultMark"},
      {"99", std::nullopt, "invalid type: integer `99`, expected struct VaultMark"},
  };
  for (const auto& c : cases) {
    const auto got = read_vault_mark(parse(c.text));
    // A case with an expected mark must decode to it exactly; otherwise the exact message is
    // compared.
    if (c.mark) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.mark) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.message) << c.text;
    }
  }
}

TEST(VaultMarkReading, AMarkWithoutUploadIsWrittenWithNulls) {
  FileRecord record = required_only();
  const auto mark = read_vault_mark(parse(R"(["similar",88,4,"n","k",null,null,"V"])"));
  // The first check is that reading succeeded; the second is that it produced a mark rather than
  // none.
  ASSERT_TRUE(mark && *mark);
  record.vault = **mark;
  // The integer 88 read into the double percent is written back as 88.0. Upload fields that were
  // null in the array come out as explicit nulls, so all eight keys appear.
  EXPECT_EQ(serialize_file_record(record)["vault"].dump(),
            R"({"state":"similar","percent":88.0,"itemId":4,"itemName":"n","itemKey":"k","uploadedAt":null,)"
            R"("uploadedBy":null,"vault":"V"})");
}

}  // namespace morvane::catalog
