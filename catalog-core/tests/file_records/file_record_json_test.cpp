/*
 * Checks the page-facing JSON that serialize_file_record produces. All 47 keys are written in a
 * fixed order, absent optionals become null, and present values keep their integer, float or
 * string JSON type. Non-finite doubles become null, and the vault mark is written with eight keys.
 * Records are built from bare_record, which fills only the required fields. Key lists are compared
 * through keys_of, which depends on ordered_json keeping insertion order.
 */
#include "morvane/catalog/file_records/file_record_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace morvane::catalog {
namespace {

// The expected key order. Because as_array in the decoding tests follows the serializer's order,
// this is also the position order of the array form.
const std::vector<std::string> kKeys = {
    "id",           "uuid",          "sourceId",       "relPath",          "fullPath",        "name",
    "ext",          "kind",          "size",           "mtimeMs",          "availability",    "takenAt",
    "takenSource",  "width",         "height",         "orientation",      "durationSecs",    "make",
    "model",        "lens",          "iso",            "fNumber",          "exposureTime",    "focalLength",
    "flash",        "subjectDistance", "gpsLat",       "gpsLon",           "gpsAlt",          "gpsImgDirection",
    "gpsImgDirectionRef", "originalFileName", "sequenceNumber", "cameraSerialNumber", "imageUniqueId", "software",
    "colorSpace",   "contentIdentifier", "mimeType",   "quality",          "metaState",       "metaError",
    "scannedAt",    "missingAt",     "contentHash",    "hashVerifiedAt",   "vault"};

// items() on ordered_json yields insertion order, so comparing against kKeys checks count and
// order, not just membership.
std::vector<std::string> keys_of(const nlohmann::ordered_json& value) {
  std::vector<std::string> out;
  for (const auto& [key, v] : value.items()) out.push_back(key);
  return out;
}

FileRecord bare_record() {
  FileRecord r;
  r.id = 7;
  r.source_id = 3;
  r.rel_path = "2021/a.jpg";
  r.full_path = "/photos/2021/a.jpg";
  r.name = "a.jpg";
  r.ext = "jpg";
  r.kind = "photo";
  r.size = 1234;
  r.mtime_ms = 1'600'000'000'123;
  r.availability = "local";
  r.meta_state = "ok";
  r.scanned_at = 1'600'000'100;
  return r;
}

TEST(FileRecordJson, AbsentValuesAreNullAndEveryKeyIsWrittenInOrder) {
  const auto json = serialize_file_record(bare_record());
  // Guards the list itself, so a key dropped from kKeys cannot hide a matching omission in the
  // output.
  ASSERT_EQ(kKeys.size(), 47u);
  EXPECT_EQ(keys_of(json), kKeys);
  // The exact text also pins the compact formatting. Note that the default uuid is written as "",
  // not null like the other absent fields.
  EXPECT_EQ(json.dump(),
            R"({"id":7,"uuid":"","sourceId":3,"relPath":"2021/a.jpg","fullPath":"/photos/2021/a.jpg","name":"a.jpg",)"
            R"("ext":"jpg","kind":"photo","size":1234,"mtimeMs":1600000000123,"availability":"local","takenAt":null,)"
            R"("takenSource":null,"width":null,"height":null,"orientation":null,"durationSecs":null,"make":null,)"
            R"("model":null,"lens":null,"iso":null,"fNumber":null,"exposureTime":null,"focalLength":null,"flash":null,)"
            R"("subjectDistance":null,"gpsLat":null,"gpsLon":null,"gpsAlt":null,"gpsImgDirection":null,)"
            R"("gpsImgDirectionRef":null,"originalFileName":null,"sequenceNumber":null,"cameraSerialNumber":null,)"
            R"("imageUniqueId":null,"software":null,"colorSpace":null,"contentIdentifier":null,"mimeType":null,)"
            R"("quality":null,"metaState":"ok","metaError":null,"scannedAt":1600000100,"missingAt":null,)"
            R"("contentHash":null,"hashVerifiedAt":null,"vault":null})");
}

TEST(FileRecordJson, PresentValuesKeepTheirJsonTypes) {
  FileRecord r = bare_record();
  r.uuid = "u-1";
  r.metadata.taken_at = -5;
  r.metadata.width = 640;
  r.metadata.duration_secs = 12.0;
  r.metadata.gps_lat = 52.5;
  r.metadata.make = "";
  r.metadata.error = "bad tag";
  r.missing_at = 99;
  r.content_hash = std::string(64, 'a');
  const auto json = serialize_file_record(r);
  EXPECT_EQ(keys_of(json), kKeys);
  EXPECT_EQ(json["uuid"], "u-1");
  // A negative capture time stays an integer, not a float.
  EXPECT_TRUE(json["takenAt"].is_number_integer());
  EXPECT_EQ(json["takenAt"], -5);
  EXPECT_TRUE(json["width"].is_number_integer());
  // 12.0 is integral but is still written as a float, so reading it back gives a double.
  EXPECT_TRUE(json["durationSecs"].is_number_float());
  EXPECT_EQ(json["gpsLat"], 52.5);
  EXPECT_EQ(json["make"], "");  // empty text stays text
  EXPECT_EQ(json["metaError"], "bad tag");
  EXPECT_EQ(json["missingAt"], 99);
  EXPECT_EQ(json["contentHash"], std::string(64, 'a'));
}

TEST(FileRecordJson, NumbersThatAreNotFiniteAreNull) {
  FileRecord r = bare_record();
  r.metadata.gps_lat = std::numeric_limits<double>::quiet_NaN();
  r.metadata.quality = std::numeric_limits<double>::infinity();
  r.metadata.f_number = 2.8;
  const auto json = serialize_file_record(r);
  EXPECT_TRUE(json["gpsLat"].is_null());
  EXPECT_TRUE(json["quality"].is_null());
  EXPECT_EQ(json["fNumber"], 2.8);
  // NaN is not a valid JSON token, so the text must contain no raw NaN, only null.
  EXPECT_EQ(json.dump().find("NaN"), std::string::npos);
}

TEST(FileRecordJson, VaultMarkHasEightKeysWithNullUploadFields) {
  FileRecord r = bare_record();
  // The state goes through vault_mark_state: "exact" is written as "backed_up" below, while
  // "similar" is written unchanged.
  r.vault = VaultMark{.state = vault_mark_state("exact"),
                      .percent = 100,
                      .item_id = 4,
                      .item_name = "a.jpg",
                      .item_key = "items/ab/cd",
                      .uploaded_at = std::nullopt,
                      .uploaded_by = std::nullopt,
                      .vault = "Home vault"};
  const auto json = serialize_file_record(r);
  // percent 100 is written as 100.0, and absent upload fields appear as explicit nulls rather than
  // being omitted.
  EXPECT_EQ(json["vault"].dump(),
            R"({"state":"backed_up","percent":100.0,"itemId":4,"itemName":"a.jpg","itemKey":"items/ab/cd",)"
            R"("uploadedAt":null,"uploadedBy":null,"vault":"Home vault"})");
  // Edits the mark in place through the optional, then checks that the upload values are written
  // as an integer and a string.
  r.vault->state = vault_mark_state("similar");
  r.vault->percent = 93.5;
  r.vault->uploaded_at = 1'700'000'000'000;
  r.vault->uploaded_by = "anna";
  EXPECT_EQ(serialize_file_record(r)["vault"].dump(),
            R"({"state":"similar","percent":93.5,"itemId":4,"itemName":"a.jpg","itemKey":"items/ab/cd",)"
            R"("uploadedAt":1700000000000,"uploadedBy":"anna","vault":"Home vault"})");
}

}  // namespace
}  // namespace morvane::catalog
