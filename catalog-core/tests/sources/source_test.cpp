// Catalogue sources on a real catalogue file: listing with and without
// counts, order, online state, roles, removal with its orphan collection,
// and a removal that fails part-way and removes nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "support/folder_rows_fixture.h"
#include "morvane/catalog/sources/source.h"

using namespace morvane::catalog;
using morvane::catalog::testing::FolderRowsTest;
using morvane::catalog::testing::FileSpec;

namespace {

// SourceTest adds nothing to FolderRowsTest, so each case starts from the fixture's catalogue
// under dir() and builds its rows with the fixture's add_source, add_file, link, add_content,
// add_fingerprint and exec helpers.
class SourceTest : public FolderRowsTest {};

}  // namespace

// One folder holds six files in different states and a second folder stays empty; the same listing
// is checked once with counts and once without, then the single-folder lookups are checked against
// it.
TEST_F(SourceTest, CountsOverTheFolderFiles) {
  auto folder = add_source((dir() / "photos").string(), "photos");
  auto empty = add_source((dir() / "empty").string(), "empty");

  auto indexed_photo = add_file(folder, {.rel_path = "a.jpg", .size = 10});
  auto c1 = add_content(1, 10);
  link(indexed_photo, c1);
  add_fingerprint(c1, "pdq");

  // failed.jpg counts as a present photo, as the one metadata error and as indexed, and its 20
  // bytes go into total_bytes.
  add_file(folder, {.rel_path = "failed.jpg", .size = 20, .metadata_state = "error", .hash_failed = true});

  auto stale_video = add_file(folder, {.rel_path = "v.mp4", .kind = "video", .size = 300});
  auto c2 = add_content(2, 300);
  link(stale_video, c2);
  add_fingerprint(c2, "vsscd");
  // Bumping mtime_ms after linking is what makes c2 belong to an older version of v.mp4, so v.mp4
  // counts as a video but not as indexed.
  exec("UPDATE files SET mtime_ms = mtime_ms + 1 WHERE id = " + std::to_string(stale_video));

  auto video_with_pdq_only = add_file(folder, {.rel_path = "w.mp4", .kind = "video", .size = 400});
  auto c3 = add_content(3, 400);
  link(video_with_pdq_only, c3);
  add_fingerprint(c3, "pdq");

  // cloud.jpg adds one photo, one cloud_only and 50 bytes; a skipped metadata state is not counted
  // as a metadata error.
  add_file(folder, {.rel_path = "cloud.jpg", .size = 50, .availability = "cloud_only", .metadata_state = "skipped"});
  // With missing_at set, gone.jpg counts only as missing, so total_bytes is 10 + 20 + 300 + 400 +
  // 50 = 780 without its 1000, and its error state and hash failure are not counted either.
  add_file(folder, {.rel_path = "gone.jpg", .size = 1000, .missing_at = 5, .metadata_state = "error",
                    .hash_failed = true});

  // Want holds one expected listing row, with its fields in the order the lambda compares them.
  struct Want {
    std::int64_t id, photos, videos, missing, bytes, meta_errors, cloud_only, indexed;
  };
  // check walks the listing and the wants in step, so wants must follow the listing's order;
  // "empty" comes before "photos" even though its id is higher, so the order is by name and not by
  // id.
  auto check = [&](bool with_counts, std::initializer_list<Want> wants) {
    auto list = list_catalog_sources(db(), std::nullopt, with_counts);
    // An ASSERT inside the lambda returns only from the lambda, so a failed listing ends that one
    // call and the test goes on to the next check.
    ASSERT_TRUE(list) << list.error().to_string();
    ASSERT_EQ(list->size(), wants.size());
    auto it = list->begin();
    for (const Want& w : wants) {
      // Both calls compare the same fields, so the trace tags each failure with the folder and
      // which call it came from.
      SCOPED_TRACE(::testing::Message() << "folder " << w.id << (with_counts ? " with" : " without") << " counts");
      EXPECT_EQ(it->id, w.id);
      EXPECT_EQ(it->photo_count, w.photos);
      EXPECT_EQ(it->video_count, w.videos);
      EXPECT_EQ(it->missing_count, w.missing);
      EXPECT_EQ(it->total_bytes, w.bytes);
      EXPECT_EQ(it->meta_error_count, w.meta_errors);
      EXPECT_EQ(it->cloud_only_count, w.cloud_only);
      EXPECT_EQ(it->indexed_count, w.indexed);
      ++it;
    }
  };
  // Present: a.jpg (indexed), failed.jpg (error, hash failed → indexed),
  // v.mp4 (its vsscd is for older bytes), w.mp4 (a pdq is not a video's
  // fingerprint), cloud.jpg. Missing: gone.jpg, which counts nowhere else.
  check(true, {{empty, 0, 0, 0, 0, 0, 0, 0}, {folder, 3, 2, 1, 10 + 20 + 300 + 400 + 50, 1, 1, 2}});
  // Without counts every figure is zero, even for the folder that has files, so the listing then
  // carries only the rows' own columns.
  check(false, {{empty, 0, 0, 0, 0, 0, 0, 0}, {folder, 0, 0, 0, 0, 0, 0, 0}});

  // get_source returns one folder with its counts: indexed_count is 2, from a.jpg and failed.jpg.
  auto one = get_source(db(), folder);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->indexed_count, 2);
  // An unknown id is an error of kind Other that names the id, not an empty result.
  auto none = get_source(db(), 4242);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, CatalogErrorKind::Other);
  EXPECT_EQ(none.error().text, "no such source: 4242");

  // The row alone: the same folder, no counts.
  auto row = get_source_row(db(), folder);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, one->path);
  EXPECT_EQ(row->label, one->label);
  // get_source_row returns the same path and label as get_source but leaves the counts at zero
  // even though the folder has files.
  EXPECT_EQ(row->photo_count, 0);
  EXPECT_EQ(row->indexed_count, 0);
  // An unknown id gives the same error text as get_source.
  auto no_row = get_source_row(db(), 4242);
  ASSERT_FALSE(no_row);
  EXPECT_EQ(no_row.error().text, "no such source: 4242");
}

// Four folders are set up: a local folder whose directory exists, a local folder whose directory
// is absent, a local folder given a logical name, and a remote folder.
TEST_F(SourceTest, OrderRolesRemoteFoldersAndOnlineState) {
  // Only "here" is created, so b is the folder the listing should report as online.
  std::filesystem::create_directory(dir() / "here");
  auto b = add_source((dir() / "here").string(), "beta");
  auto a2 = add_source((dir() / "absent").string(), "Alpha");
  auto a1 = add_source("/elsewhere/x", "zzz");
  // The logical name 'alpha' takes the place of the label "zzz" when sorting, so a1 ties with a2's
  // "Alpha".
  exec("UPDATE sources SET logical_name = 'alpha' WHERE id = " + std::to_string(a1));
  auto remote = add_source("remote-key", "Gamma");
  // The remote row keeps "remote-key" in its path column, but its listed path is the remote_path,
  // as checked below.
  exec("UPDATE sources SET kind = 'remote', remote_path = '/agent/side/path', agent_uuid = 'agent-1', "
       "remote_folder_uuid = 'folder-1', role = 'auxiliary' WHERE id = " + std::to_string(remote));
  // 'Reference ' has a capital letter and a trailing space, so parse_folder_role would reject it;
  // the listing still reads it as Reference.
  exec("UPDATE sources SET role = 'Reference ' WHERE id = " + std::to_string(b));
  // The volume has no agent; its uuid and the label set here appear on b's listed row.
  auto vol = add_volume("vol-1", std::nullopt);
  exec("UPDATE volume SET label = 'Disk' WHERE id = " + std::to_string(vol));
  exec("UPDATE sources SET volume_id = " + std::to_string(vol) + " WHERE id = " + std::to_string(b));

  auto list = list_catalog_sources(db(), std::nullopt, false);
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 4u);
  // "alpha" (logical name) and "Alpha" tie without case: the lower id first.
  EXPECT_EQ((*list)[0].id, a2);
  EXPECT_EQ((*list)[1].id, a1);
  // "beta" before "Gamma" also shows the order ignores case, since a byte-wise order would put the
  // capital "Gamma" first.
  EXPECT_EQ((*list)[2].id, b);
  EXPECT_EQ((*list)[3].id, remote);

  EXPECT_FALSE((*list)[0].online);  // local, directory absent
  EXPECT_TRUE((*list)[2].online);
  EXPECT_EQ((*list)[2].role, FolderRole::Reference);  // an unknown role word reads as reference
  EXPECT_EQ((*list)[2].volume_uuid, "vol-1");
  EXPECT_EQ((*list)[2].volume_label, "Disk");
  EXPECT_EQ((*list)[3].path, "/agent/side/path");
  EXPECT_EQ((*list)[3].kind, "remote");
  EXPECT_EQ((*list)[3].role, FolderRole::Auxiliary);
  EXPECT_FALSE((*list)[3].online);

  // The JSON form uses camelCase keys, gives a never-scanned folder a null lastScannedAt, and has
  // exactly 27 keys, so adding or dropping a field changes this count.
  nlohmann::json j = (*list)[3];
  EXPECT_EQ(j["path"], "/agent/side/path");
  EXPECT_EQ(j["role"], "auxiliary");
  EXPECT_EQ(j["agentUuid"], "agent-1");
  EXPECT_EQ(j["remoteFolderUuid"], "folder-1");
  EXPECT_TRUE(j["lastScannedAt"].is_null());
  EXPECT_EQ(j.size(), 27u);
}

// Only the exact lowercase words parse; a different case, an abbreviation or an empty string is an
// error whose text ends with the input as given.
TEST(FolderRoleWords, ParseExactWordsOnly) {
  EXPECT_EQ(parse_folder_role("reference").value(), FolderRole::Reference);
  EXPECT_EQ(parse_folder_role("auxiliary").value(), FolderRole::Auxiliary);
  for (const char* bad : {"Reference", "aux", ""}) {
    auto r = parse_folder_role(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, std::string("unknown folder type: ") + bad);
  }
}

TEST_F(SourceTest, RemovalTakesTheFolderAndCollectsOrphans) {
  // vol-remote and vol-shared belong to agents and vol-own has none; gone is created on vol-remote
  // and then moved to vol-own, so after the move only gone2 uses vol-remote.
  auto other_agent_vol = add_volume("vol-remote", "agent-9");
  auto shared_vol = add_volume("vol-shared", "agent-8");
  auto own_vol = add_volume("vol-own", std::nullopt);
  auto gone = add_source("/a", "a", other_agent_vol);
  exec("UPDATE sources SET volume_id = " + std::to_string(own_vol) + " WHERE id = " + std::to_string(gone));
  auto gone2 = add_source("/b", "b", other_agent_vol);
  auto keep = add_source("/c", "c", shared_vol);
  auto gone3 = add_source("/d", "d", shared_vol);

  // gone has three files: x.jpg's content is used only here, y.jpg's content is shared with keep's
  // y.jpg, and z.jpg has no content, which gives files_with_content 2.
  auto only_here = add_file(gone, {.rel_path = "x.jpg"});
  auto shared_file = add_file(gone, {.rel_path = "y.jpg"});
  add_file(gone, {.rel_path = "z.jpg"});
  auto kept_file = add_file(keep, {.rel_path = "y.jpg"});
  auto c_only = add_content(1), c_shared = add_content(2);
  link(only_here, c_only);
  link(shared_file, c_shared);
  link(kept_file, c_shared);
  add_fingerprint(c_only, "pdq");
  // Each content gets an asset with a representation, and the asset's origin is left at its
  // default; the orphan test below treats that default as automatic.
  for (auto [asset, content] : {std::pair{1, c_only}, std::pair{2, c_shared}}) {
    exec(fmt::format("INSERT INTO media_asset (id, uuid, media_type, created_at, updated_at) "
                     "VALUES ({0}, 'asset-{0}', 'photo', 1, 1)",
                     asset));
    exec(fmt::format("INSERT INTO media_representation (asset_id, content_id, created_at) VALUES ({}, {}, 1)",
                     asset, content));
  }
  // The file facts and the thumbnail hang off only_here, and each folder gets one location event,
  // so removing gone should leave only keep's event.
  exec(fmt::format("INSERT INTO file_facts (file_id, fact, size, mtime_ms) VALUES ({}, 'f', 1, 1)", only_here));
  exec(fmt::format("INSERT INTO location_event (source_id, rel_path, event, at) VALUES ({}, 'x.jpg', 'missing', 1)",
                   gone));
  exec(fmt::format("INSERT INTO location_event (source_id, rel_path, event, at) VALUES ({}, 'y.jpg', 'missing', 1)",
                   keep));
  exec(fmt::format("INSERT INTO thumbnails (file_id, kind, blob_key, bytes, source_size, source_mtime_ms, "
                   "created_at) VALUES ({}, 'webp', 'k', 1, 1, 1, 1)",
                   only_here));

  // delete_source_rows reports 3 files deleted and 2 with content, the third being z.jpg.
  auto removed = delete_source_rows(db(), gone);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(removed->files_deleted, 3);
  EXPECT_EQ(removed->files_with_content, 2);

  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE source_id = " + std::to_string(gone)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_facts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM thumbnails"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM location_event"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 3);
  // The content only the folder used goes, with its fingerprint and its
  // automatic asset; the shared one stays with its asset.
  EXPECT_EQ(count("SELECT COUNT(*) FROM content"), 1);
  EXPECT_EQ(count("SELECT id FROM content"), c_shared);
  EXPECT_EQ(count("SELECT COUNT(*) FROM content_fingerprint"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_asset"), 1);
  // The one remaining metadata row belongs to keep's y.jpg, so the removed files' metadata rows go
  // with them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_metadata"), 1);
  // Own volumes are never dropped; the other agent's volume is still used.
  EXPECT_EQ(count("SELECT COUNT(*) FROM volume"), 3);

  // Once gone2 is removed, no folder uses vol-remote, and because it belongs to an agent it is
  // dropped.
  ASSERT_TRUE(delete_source_rows(db(), gone2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM volume WHERE uuid = 'vol-remote'"), 0);
  // vol-shared still carries keep, so it stays; vol-own stays although no folder uses it any more.
  ASSERT_TRUE(delete_source_rows(db(), gone3));
  EXPECT_EQ(count("SELECT COUNT(*) FROM volume WHERE uuid = 'vol-shared'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volume WHERE uuid = 'vol-own'"), 1);
}

// The two unused agent volumes are pruned; agent-used is held by a source and own-unused has no
// agent, so both stay, and a second run finds nothing and returns 0.
TEST_F(SourceTest, OrphanVolumePruningCountsOnlyUnusedAgentVolumes) {
  add_volume("agent-unused-1", "agent-9");
  add_volume("agent-unused-2", "agent-8");
  auto used = add_volume("agent-used", "agent-9");
  add_volume("own-unused", std::nullopt);
  add_source("/a", "a", used);

  auto pruned = prune_orphan_volumes(db());
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  EXPECT_EQ(*pruned, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volume WHERE uuid IN ('agent-used', 'own-unused')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM volume"), 2);
  auto again = prune_orphan_volumes(db());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, 0);
}

// Asset 1 holds c1 and has a user keep decision, asset 2 holds c2, asset 3 has no content but an
// automatic relation to asset 2, and asset 4 has user origin and holds c3; none of the contents
// has a file.
TEST_F(SourceTest, OrphanCollectionKeepsChosenAndRelatedAssets) {
  auto c1 = add_content(1), c2 = add_content(2), c3 = add_content(3);
  exec("INSERT INTO media_asset (id, uuid, media_type, created_at, updated_at) VALUES "
       "(1, 'a1', 'photo', 1, 1), (2, 'a2', 'photo', 1, 1), (3, 'a3', 'photo', 1, 1), (4, 'a4', 'photo', 1, 1)");
  exec("UPDATE media_asset SET origin = 'user' WHERE id = 4");
  exec(fmt::format("INSERT INTO media_representation (asset_id, content_id, created_at) VALUES "
                   "(1, {}, 1), (2, {}, 1), (4, {}, 1)",
                   c1, c2, c3));
  exec("INSERT INTO selection_decision (context, asset_id, decision, source, created_at) "
       "VALUES ('c', 1, 'keep', 'user', 1)");
  exec("INSERT INTO asset_relation (asset_a, asset_b, kind, source, created_at, updated_at) "
       "VALUES (3, 2, 'same', 'auto', 1, 1)");

  auto deleted = collect_orphans(db());
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  // Asset 1 is chosen, asset 4 is the user's; 2 and 3 are automatic and
  // unshown, so they go, and c2 with them.
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM media_asset ORDER BY id)"), "1,4");
  EXPECT_EQ(count("SELECT COUNT(*) FROM content WHERE id = " + std::to_string(c2)), 0);

  // Asset 4 becomes automatic but gains a user relation to the chosen asset 1, and it survives the
  // second run.
  exec("INSERT INTO asset_relation (asset_a, asset_b, kind, source, created_at, updated_at) "
       "VALUES (4, 1, 'same', 'user', 1, 1)");
  exec("UPDATE media_asset SET origin = 'auto' WHERE id = 4");
  ASSERT_TRUE(collect_orphans(db()));
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM media_asset ORDER BY id)"), "1,4");
}

TEST_F(SourceTest, RemovalThatFailsPartWayRemovesNothing) {
  auto folder = add_source("/a", "a");
  add_file(folder, {.rel_path = "x.jpg"});
  exec(fmt::format("INSERT INTO location_event (source_id, rel_path, event, at) VALUES ({}, 'x.jpg', 'missing', 1)",
                   folder));
  // The TEMP trigger exists only on this connection and makes any delete from sources abort.
  exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON sources BEGIN SELECT RAISE(ABORT, 'refused'); END");

  // The removal fails at the sources delete, yet afterwards the file and the location event are
  // both back, so the earlier deletes are rolled back together with it.
  auto removed = delete_source_rows(db(), folder);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, CatalogErrorKind::Db);
  // No transaction is left open after the failure, so the next caller on this connection can start
  // its own.
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM location_event"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 1);
}

// list_file_uuids returns (file id, uuid) pairs for one folder only; the test compares the ids as
// a set, so it does not rely on their order.
TEST_F(SourceTest, FileUuidsOfOneFolder) {
  auto a = add_source("/a", "a"), b = add_source("/b", "b");
  auto f1 = add_file(a, {.rel_path = "1.jpg"});
  auto f2 = add_file(a, {.rel_path = "2.jpg"});
  add_file(b, {.rel_path = "3.jpg"});
  auto list = list_file_uuids(db(), a);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  std::set<std::int64_t> ids{(*list)[0].first, (*list)[1].first};
  EXPECT_EQ(ids, (std::set<std::int64_t>{f1, f2}));
  // The second member of each pair is the file's uuid column.
  EXPECT_EQ(text("SELECT uuid FROM files WHERE id = " + std::to_string((*list)[0].first)), (*list)[0].second);
  // An unknown folder gives an empty list, not an error as get_source does.
  EXPECT_TRUE(list_file_uuids(db(), 999)->empty());
}
