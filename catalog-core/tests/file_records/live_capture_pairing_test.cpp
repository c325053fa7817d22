// Live-photo pairing through the real link path: files are listed, linked to
// their contents, and the second half of a capture merges the pair.
#include <gtest/gtest.h>

#include "file_records/record_rows_fixture.h"
#include "morvane/catalog/file_records/file_rows.h"
#include "morvane/catalog/file_records/live_capture_pairing.h"

namespace morvane::catalog {
namespace {

// Adds two helpers to the row fixture: add lists and links one file, so any pairing happens inside
// link_file_content itself, and asset_summary flattens an asset into one comparable string.
class LivePairingTest : public testing::RecordRowsTest {
 protected:
  // Lists and links one file whose metadata carries `identifier`; returns
  // the asset that represents its content.
  std::int64_t add(const std::string& name, bool video, const std::optional<std::string>& identifier,
                   std::uint8_t fill) {
    // The extension and is_video mark the file as the still or the motion half. Size 10 and mtime
    // 1000 match the values passed to link_file_content below.
    FileObservation f;
    f.rel_path = name;
    f.name = name;
    f.ext = video ? "mov" : "heic";
    f.is_video = video;
    f.size = 10;
    f.mtime_ms = 1000;
    f.metadata.content_identifier = identifier;
    f.metadata_state = "ok";
    f.scanned_at = 1;
    auto file = upsert_file(db_, source_, f);
    EXPECT_TRUE(file.has_value());
    // Each call in these tests passes its own fill, so every file gets a content row with a
    // 32-byte digest of its own.
    auto content = ensure_content(db_, digest(fill), 10);
    EXPECT_TRUE(content.has_value());
    // The 777 passed last is the value the first test later reads back as the paired asset's
    // updated_at.
    auto linked = link_file_content(db_, *file, *content, 10, 1000, 777);
    EXPECT_TRUE(linked.has_value()) << linked.error().to_string();
    // The asset is looked up after linking, so if the link merged a pair this is the asset that
    // now holds the content, which need not be the one made for this file.
    return std::stoll(value("SELECT asset_id FROM media_representation WHERE content_id = " + std::to_string(*content)));
  }

  // Yields for example "live_photo reps=original,live_motion
  // components=still:content_identifier:1.0,motion:content_identifier:1.0". Roles are sorted
  // descending so the order is fixed, and COALESCE turns an asset with no components into an empty
  // list instead of NULL.
  std::string asset_summary(std::int64_t asset) {
    const std::string id = std::to_string(asset);
    return value("SELECT media_type FROM media_asset WHERE id = " + id) + " reps=" +
           value("SELECT group_concat(role, ',') FROM (SELECT role FROM media_representation WHERE asset_id = " + id +
                 " ORDER BY role DESC)") +
           " components=" +
           value("SELECT COALESCE(group_concat(role || ':' || pairing_source || ':' || confidence, ','), '') FROM "
                 "(SELECT * FROM media_component WHERE asset_id = " + id + " ORDER BY role DESC)");
  }
};

TEST_F(LivePairingTest, StillAndMotionBecomeOneLivePhotoInEitherOrder) {
  for (bool still_first : {true, false}) {
    SCOPED_TRACE(still_first ? "still first" : "video first");
    // Each pass uses its own identifier and fills, so the second pass cannot pair with the first
    // pass's files.
    const std::string id = still_first ? "CAPTURE-A" : "CAPTURE-B";
    const std::uint8_t base = still_first ? 1 : 3;
    std::int64_t still = 0, motion = 0;
    if (still_first) {
      still = add(id + ".heic", false, id, base);
      motion = add(id + ".mov", true, id, base + 1);
    } else {
      motion = add(id + ".mov", true, id, base + 1);
      still = add(id + ".heic", false, id, base);
    }
    // With the still first, the video's content joins the still's asset during its own link, so
    // add returns the still's id. With the video first, the video's asset exists until the still
    // arrives and is then deleted.
    if (still_first) {
      EXPECT_EQ(motion, still) << "the video's representation now belongs to the still asset";
    } else {
      EXPECT_EQ(count("FROM media_asset WHERE id = " + std::to_string(motion)), 0) << "the video's asset is gone";
    }
    EXPECT_EQ(asset_summary(still),
              "live_photo reps=original,live_motion components=still:content_identifier:1.0,"
              "motion:content_identifier:1.0");
    EXPECT_EQ(value("SELECT updated_at FROM media_asset WHERE id = " + std::to_string(still)), "777");
  }
  // Four files make two captures, and each pass leaves one asset.
  EXPECT_EQ(count("FROM media_asset"), 2);
}

// The files are linked without identifiers, so nothing pairs on the way in. The identifiers are
// then written straight into media_metadata and pairing is run by hand, with a rejection stored in
// each column order.
TEST_F(LivePairingTest, RejectedPairStaysApart) {
  for (bool reversed : {false, true}) {
    const std::string id = reversed ? "R2" : "R1";
    const std::int64_t still = add(id + ".heic", false, std::nullopt, reversed ? 11 : 13);
    const std::int64_t motion = add(id + ".mov", true, std::nullopt, reversed ? 12 : 14);
    // When reversed, the motion asset is in asset_a, so the rejection must hold whichever way
    // round it is stored.
    const auto [a, b] = reversed ? std::pair{motion, still} : std::pair{still, motion};
    exec("INSERT INTO asset_relation (asset_a, asset_b, kind, source, created_at, updated_at) VALUES (" +
         std::to_string(a) + ", " + std::to_string(b) + ", 'live_pair_rejected', 'user', 0, 0)");
    exec("UPDATE media_metadata SET content_identifier = '" + id + "' WHERE id IN (SELECT metadata_id FROM files "
         "WHERE rel_path IN ('" + id + ".heic', '" + id + ".mov'))");
    // Pairing is started from the motion half's content id.
    const std::int64_t content = std::stoll(value("SELECT content_id FROM media_representation WHERE asset_id = " +
                                                  std::to_string(motion)));
    ASSERT_TRUE(pair_live_capture(db_, content, 900).has_value());
    EXPECT_EQ(asset_summary(still), "photo reps=original components=");
    EXPECT_EQ(asset_summary(motion), "video reps=original components=");

    // Without the rejection the same two pair.
    exec("DELETE FROM asset_relation");
    // The content id and time are the same as before; only the deleted relation differs.
    ASSERT_TRUE(pair_live_capture(db_, content, 900).has_value());
    EXPECT_EQ(value("SELECT media_type FROM media_asset WHERE id = " + std::to_string(still)), "live_photo");
  }
}

// Two stills under SAME leave the video without a single match, so nothing pairs.
TEST_F(LivePairingTest, AmbiguousOrBlankIdentifiersChangeNothing) {
  add("p1.heic", false, "SAME", 1);
  add("p2.heic", false, "SAME", 2);
  add("v1.mov", true, "SAME", 3);
  EXPECT_EQ(count("FROM media_asset WHERE media_type = 'live_photo'"), 0);

  // An identifier of only spaces does not pair a still with a video.
  add("p3.heic", false, "   ", 4);
  add("v3.mov", true, "   ", 5);
  EXPECT_EQ(count("FROM media_asset WHERE media_type = 'live_photo'"), 0);

  // Surrounding spaces are part of the identifier.
  add("p4.heic", false, " X ", 6);
  add("v4.mov", true, "X", 7);
  EXPECT_EQ(count("FROM media_asset WHERE media_type = 'live_photo'"), 0);
  // v5 pairs with p4 only because the spaces match exactly.
  add("v5.mov", true, " X ", 8);
  EXPECT_EQ(count("FROM media_asset WHERE media_type = 'live_photo'"), 1);
}

// third is an unrelated photo. The still is linked without an identifier and gets one only
// afterwards, so the motion asset can first collect a decision and relations of its own.
TEST_F(LivePairingTest, DecisionsAndRelationsFollowTheStillAsset) {
  const std::int64_t third = add("other.heic", false, std::nullopt, 20);
  const std::int64_t motion = add("L.mov", true, "L", 21);
  exec("INSERT INTO selection_decision (context, asset_id, decision, source, created_at) VALUES ('c', " +
       std::to_string(motion) + ", 'keep', 'user', 0)");
  exec("INSERT INTO asset_relation (asset_a, asset_b, kind, source, created_at, updated_at) VALUES (" +
       std::to_string(motion) + ", " + std::to_string(third) + ", 'alternate_encoding', 'auto', 0, 0)");
  // A relation that will be left between the still and the motion asset.
  const std::int64_t still_pending = add("L.heic", false, std::nullopt, 22);
  exec("INSERT INTO asset_relation (asset_a, asset_b, kind, source, created_at, updated_at) VALUES (" +
       std::to_string(still_pending) + ", " + std::to_string(motion) + ", 'near_duplicate', 'auto', 0, 0)");
  // The IS NULL guard limits the update to the still's row, which is the only one still blank.
  exec("UPDATE media_metadata SET content_identifier = 'L' WHERE content_identifier IS NULL AND id IN "
       "(SELECT metadata_id FROM files WHERE name = 'L.heic')");
  const std::string content = value("SELECT content_id FROM media_representation WHERE asset_id = " +
                                    std::to_string(still_pending));
  ASSERT_TRUE(pair_live_capture(db_, std::stoll(content), 900).has_value());

  const std::string still = std::to_string(still_pending);
  // The keep decision made on the motion asset now points at the still.
  EXPECT_EQ(value("SELECT asset_id FROM selection_decision"), still);
  // The relation keeps its column order, and the still takes the motion's place as asset_a.
  EXPECT_EQ(value("SELECT asset_a || '-' || asset_b FROM asset_relation WHERE kind = 'alternate_encoding'"),
            still + "-" + std::to_string(third));
  // After the merge, the near_duplicate relation between the two halves would join the still to
  // itself, and it has been removed.
  EXPECT_EQ(count("FROM asset_relation WHERE kind = 'near_duplicate'"), 0);
  EXPECT_EQ(count("FROM media_asset WHERE id = " + std::to_string(motion)), 0);
}

}  // namespace
}  // namespace morvane::catalog
