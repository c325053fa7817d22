// The folder volume check as a table of stored volumes against the volume
// that now holds the folder.
#include "morvane/catalog/listing/folder_volume_check.h"

#include <gtest/gtest.h>

#include "support/folder_rows_fixture.h"

namespace morvane::catalog {
namespace {

// Fixed mount points are matched after trailing separators are dropped, and the Windows drive
// letter matches in either case, so "C:", "c:\\" and a root with several mixed trailing separators
// all count. A path below a fixed mount point, such as "/home/ann" or "C:\\Photos", is not itself
// fixed. The empty string is not fixed either.
TEST(FolderVolumeCheck, FixedSystemMountPoints) {
  for (const char* fixed : {"/", "/var", "/usr", "/home", "/System/Volumes/Data", "C:", "c:\\", "C:\\\\//"}) {
    EXPECT_TRUE(is_fixed_system_mount_point(fixed)) << fixed;
  }
  for (const char* moving : {"", "/media/ann/CARD", "D:\\", "C:\\Photos", "/home/ann"}) {
    EXPECT_FALSE(is_fixed_system_mount_point(moving)) << moving;
  }
}

// Reuses the folder-rows fixture for its catalogue, exec(), db() and add_source(); the table adds
// no state of its own.
class FolderVolumeCheckTable : public testing::FolderRowsTest {};

TEST_F(FolderVolumeCheckTable, Decisions) {
  struct Case {
    const char* what;
    const char* kind;
    std::optional<std::string> stored_mount;
    std::optional<std::string> stored_uuid;
    std::optional<VolumeInfo> now;
    // Holds the exact refusal text, compared whole, so any wording change in the check must be
    // mirrored here.
    std::string expected;  // "" = pass
  };
  // Every probed volume says "removable": the decision follows the kind stored in the catalogue
  // row, never the probe's kind.
  auto vol = [](std::string mount, std::optional<std::string> uuid) {
    VolumeInfo v;
    v.kind = "removable";
    v.mount_point = std::move(mount);
    v.fs_uuid = std::move(uuid);
    return v;
  };
  // The folder path appears in every refusal message; it is never read from disk, because the
  // probe lambda answers instead.
  const std::string folder = "/media/ann/CARD/DCIM";
  // Traced: an internal disk stored at "/" passes despite uuid:a against uuid:b because its mount
  // point is fixed, while at "/mnt/d" the same mismatch refuses. A probe that finds "/media/ann"
  // where "/media/ann/CARD" was stored reports the disk as not mounted. When no identifier was
  // stored, the check passes. A missing probe result is refused only when an identifier was
  // stored.
  const Case cases[] = {
      {"internal disk at a fixed place is trusted", "internal", "/", "uuid:a", vol("/", "uuid:b"), ""},
      {"internal disk elsewhere is checked", "internal", "/mnt/d", "uuid:a", vol("/mnt/d", "uuid:b"),
       "another disk is mounted at /media/ann/CARD/DCIM (expected volume uuid:a, found uuid:b); the folder is "
       "treated as offline"},
      {"other mount point first", "removable", "/media/ann/CARD", "uuid:a", vol("/media/ann", "uuid:a"),
       "the disk of /media/ann/CARD/DCIM is not mounted (expected at /media/ann/CARD); the folder is treated as "
       "offline"},
      {"trailing separator is the same place", "removable", "/media/ann/CARD/", "uuid:a", vol("/media/ann/CARD", "uuid:a"),
       ""},
      {"no identifier stored", "network", "/mnt/nas", std::nullopt, vol("/mnt/nas", std::nullopt), ""},
      {"unidentified, nothing stored", "network", std::nullopt, std::nullopt, std::nullopt, ""},
      {"unidentified, identifier stored", "network", std::nullopt, "net:nas:/x", std::nullopt,
       "the disk holding /media/ann/CARD/DCIM cannot be identified; the folder is treated as offline"},
      {"identified without identifier", "removable", "/media/ann/CARD", "uuid:a", vol("/media/ann/CARD", std::nullopt),
       "the disk holding /media/ann/CARD/DCIM cannot be identified; the folder is treated as offline"},
      {"same disk", "optical", "/media/cdrom", "uuid:a", vol("/media/cdrom", "uuid:a"), ""},
  };
  // Sources are cleared before the volume rows that they point at, so that volume id 9 can be
  // inserted again in every case.
  for (const Case& c : cases) {
    exec("DELETE FROM sources");
    exec("DELETE FROM volume");
    // The case's kind, identifier and mount point fill volume row 9, which the source created
    // below is attached to.
    auto stmt = db().prepare("INSERT INTO volume (id, uuid, kind, fs_uuid, mount_point, created_at) VALUES (9, 'v', ?1, ?2, ?3, 1)");
    stmt->bind(1, c.kind).bind(2, c.stored_uuid).bind(3, c.stored_mount);
    ASSERT_TRUE(stmt->run());
    const auto source = add_source(folder, "DCIM", 9);
    // The probe ignores the path it is given and returns the case's current volume, so no real
    // mount is consulted.
    auto result = check_folder_volume(db(), source, folder, [&](const std::filesystem::path&) { return c.now; });
    if (c.expected.empty()) {
      // The streamed error is only evaluated when the check fails, so error() is never read from a
      // successful result.
      EXPECT_TRUE(result) << c.what << ": " << result.error().to_string();
    } else {
      ASSERT_FALSE(result) << c.what;
      // Every refusal in the table shares the Other kind; only the text tells the cases apart.
      EXPECT_EQ(result.error().kind, CatalogErrorKind::Other);
      EXPECT_EQ(result.error().text, c.expected) << c.what;
    }
  }
  // A folder without a recorded volume passes without looking.
  exec("DELETE FROM sources");
  // Without a volume id, the source has no stored volume, so the probe below must never run; a
  // call records a test failure.
  const auto bare = add_source(folder, "DCIM");
  EXPECT_TRUE(check_folder_volume(db(), bare, folder, [](const std::filesystem::path&) -> std::optional<VolumeInfo> {
    ADD_FAILURE() << "not asked";
    return std::nullopt;
  }));
}

}  // namespace
}  // namespace morvane::catalog
