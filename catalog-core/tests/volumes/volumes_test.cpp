/*
 * Tests for how a path is tied to the volume it lives on: mount-table parsing, volume
 * identification, the file-system name rules, and recording a source folder's volume in the
 * catalogue. Most tests build a fake system in a temporary folder through Fixture: a mountinfo
 * text, a sysfs tree of block devices and a dev folder of image files. They pass its VolumeRoots
 * to each call in place of the real locations. RealSystemAnswers and the bind-mount test use the
 * calls without roots, and the latter makes its mounts in a private mount namespace.
 */
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <tuple>

#include "support/private_mounts.h"
#include "morvane/base/files/file_util.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/listing/folder_volume_check.h"
#include "morvane/catalog/volumes/mountinfo.h"
#include "morvane/catalog/volumes/volumes.h"

using namespace morvane::catalog;
using morvane::base::TempDir;
namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders, and writes in binary mode so image bytes land unchanged; the
// stream closes at the end of the statement.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Writes the low `n` bytes of `v` least significant first, from `at` on; `b` must already hold `at
// + n` bytes. For example, 512 with n = 2 at 11 puts 0x00 at 11 and 0x02 at 12.
void put_le(std::string& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A FAT12 file system of a 1.44 MB floppy with serial 1234-ABCD.
std::string fat_image() {
  // The string is sized to the whole image up front, so every later write only replaces bytes.
  std::string img(1474560, '\0');
  const char head[] = "\xeb\x3c\x90MSDOS5.0";
  img.replace(0, 11, head, 11);
  put_le(img, 11, 512, 2);   // bytes per sector
  img[13] = 1;               // sectors per cluster
  put_le(img, 14, 1, 2);     // reserved sectors
  img[16] = 2;               // FATs
  put_le(img, 17, 224, 2);   // root entries
  put_le(img, 19, 2880, 2);  // sectors
  img[21] = static_cast<char>(0xF0);
  put_le(img, 22, 9, 2);  // sectors per FAT
  put_le(img, 24, 18, 2);
  put_le(img, 26, 2, 2);
  img[38] = 0x29;
  // The serial written here is what the Volumes test expects back as "uuid:1234-abcd": split into
  // two halves of four hex digits, in lower case.
  put_le(img, 39, 0x1234ABCD, 4);
  img.replace(43, 11, "CARD       ");
  img.replace(54, 8, "FAT12   ");
  img[510] = 0x55;
  img[511] = static_cast<char>(0xAA);
  // Writes the same three bytes at the start of each of the two FAT copies, which begin one sector
  // and then 9 sectors further in.
  for (int f = 0; f < 2; ++f) img.replace(512 + f * 9 * 512, 3, "\xf0\xff\xff");
  return img;
}

// An ISO 9660 image labelled HOLIDAYS, dated 2020-01-02 03:04:05.
std::string iso_image() {
  // 64 sectors of 2048 bytes; the descriptor below lives in sector 16.
  std::string img(64 * 2048, '\0');
  std::size_t o = 16 * 2048;
  img[o] = 1;
  img.replace(o + 1, 5, "CD001");
  img[o + 6] = 1;
  img.replace(o + 8, 32, std::string("LINUX").append(27, ' '));
  // The 32-byte field is padded with spaces; the Volumes test reads it back as the label
  // "HOLIDAYS".
  img.replace(o + 40, 32, std::string("HOLIDAYS").append(24, ' '));
  put_le(img, o + 80, 64, 4);
  // The same block count, 64 (the image's length in 2048-byte sectors), written again most
  // significant byte first after its little-endian copy.
  for (int i = 0; i < 4; ++i) img[o + 84 + i] = static_cast<char>((64u >> (8 * (3 - i))) & 0xff);
  put_le(img, o + 128, 2048, 2);
  img[o + 130] = 0x08;
  img[o + 131] = 0x00;
  // The same 16-character date text goes in two fields. The test expects it back as the identifier
  // "uuid:2020-01-02-03-04-05-00".
  img.replace(o + 813, 16, "2020010203040500");
  img.replace(o + 830, 16, "2020010203040500");
  img[o + 881] = 1;
  // The next 2048-byte sector holds a second descriptor with the same signature text.
  std::size_t t = 17 * 2048;
  img[t] = static_cast<char>(0xff);
  img.replace(t + 1, 5, "CD001");
  img[t + 6] = 1;
  return img;
}

// A sysfs device folder with its dev/block link.
void block_device(const fs::path& sys, const std::string& majmin, const std::string& rel_dir, const std::string& name,
                  bool partition, const char* removable) {
  // `rel_dir` is relative to the sysfs root, like a real device path under sys/devices.
  fs::path dir = sys / rel_dir;
  write(dir / "uevent", "MAJOR=0\nMINOR=0\nDEVNAME=" + name + "\nDEVTYPE=x\n");
  if (partition) {
    write(dir / "partition", "1\n");
    // A partition's removable flag sits in its parent, the whole-disk folder, as in a real sysfs
    // tree.
    write(dir.parent_path() / "removable", std::string(removable) + "\n");
  } else {
    write(dir / "removable", std::string(removable) + "\n");
  }
  fs::create_directories(sys / "dev/block");
  // The link is relative to sys/dev/block, so "../.." climbs back to the sysfs root before
  // following `rel_dir`.
  fs::create_symlink(fs::path("../..") / rel_dir, sys / "dev/block" / majmin);
}

// Gives each test its own temporary tree. Every folder and mount entry here is referred to by path
// in the test expectations, so a change here must be matched there.
struct Fixture {
  // Dereferences the created folder without checking, so a failure to create it ends the test run.
  TempDir dir = std::move(*TempDir::create("volumes"));
  VolumeRoots roots;

  Fixture() {
    const auto& root = dir.path();
    // Order matters: mountinfo file, sysfs root, dev folder.
    roots = {root / "mountinfo", root / "sys", root / "dev"};
    auto sys = roots.sysfs;
    // Internal SATA disk, a USB stick, an SD card reader marked removable,
    // an optical drive and a loop device carrying an ISO image.
    block_device(sys, "8:1", "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1", "sda1",
                 true, "0");
    // The USB stick's own removable flag is "0"; the tests still expect its volumes to be
    // "removable". That result comes from the usb subsystem link made just below on an ancestor
    // device.
    block_device(sys, "8:17", "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0/block/sdb/sdb1",
                 "sdb1", true, "0");
    // The subsystem link is relative to the usb1/1-1 folder and resolves to sys/bus/usb.
    fs::create_directories(sys / "bus/usb");
    fs::create_symlink("../../../../bus/usb", sys / "devices/pci0000:00/0000:00:14.0/usb1/1-1/subsystem");
    // The SD card reader has no USB ancestor; its removable flag is "1".
    block_device(sys, "8:33", "devices/pci0000:00/0000:00:1d.0/host3/target3:0:0/3:0:0:0/block/sdc/sdc1", "sdc1", true,
                 "1");
    block_device(sys, "11:0", "devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "sr0", false,
                 "1");
    // The loop device is under devices/virtual, with no physical disk above it.
    block_device(sys, "7:0", "devices/virtual/block/loop0", "loop0", false, "0");
    // LVM on LUKS on the USB stick (dm-1 on dm-0 on sdb2), and LUKS on the
    // internal disk (dm-2 on sda2): each is as removable as what it sits on.
    block_device(sys, "8:18", "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0/block/sdb/sdb2",
                 "sdb2", true, "0");
    block_device(sys, "8:2", "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda2", "sda2",
                 true, "0");
    // Each tuple is a device number, a device name and the slaves link target. The target is
    // relative to that device's slaves folder: four levels up reaches sys/devices, and
    // "../../dm-0" reaches the sibling dm-0 folder.
    for (auto [majmin, name, below] : {std::tuple{"254:0", "dm-0", "../../../../pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/"
                                                                  "host2/target2:0:0/2:0:0:0/block/sdb/sdb2"},
                                       std::tuple{"254:1", "dm-1", "../../dm-0"},
                                       std::tuple{"254:2", "dm-2", "../../../../pci0000:00/0000:00:17.0/ata1/host0/"
                                                                  "target0:0:0/0:0:0:0/block/sda/sda2"}}) {
      block_device(sys, majmin, std::string("devices/virtual/block/") + name, name, false, "0");
      fs::path slaves = sys / "devices/virtual/block" / name / "slaves";
      fs::create_directories(slaves);
      // The link is named after the last component of its target (sdb2, dm-0, sda2), as sysfs
      // names slaves entries.
      fs::create_symlink(below, slaves / fs::path(below).filename());
    }

    // Both FAT partitions get the same image, so both resolve to the same identifier and share one
    // volume row.
    write(roots.dev / "sdb1", fat_image());
    write(roots.dev / "sdc1", fat_image());
    write(roots.dev / "loop0", iso_image());
    write(roots.dev / "sr0", iso_image());
    fs::path ext4 = roots.dev / "sda1";
    // Builds a real 1 MB ext4 image with a fixed UUID and the label "Photos". The tests expect
    // that UUID in lower case, and they need mke2fs at this path.
    std::string cmd = "/usr/sbin/mke2fs -q -F -t ext4 -U 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 -L Photos " + ext4.string() +
                      " 1M >/dev/null 2>&1";
    // EXPECT rather than ASSERT, so a failed mke2fs is reported but the fixture still finishes.
    EXPECT_EQ(std::system(cmd.c_str()), 0);

    // Entry 22 is a bind mount whose root field is /srv/photos, and entry 34 binds /DCIM of the
    // same device as entry 24. The "\040" escape stands for a space. The last line has too few
    // fields and is skipped.
    write(roots.mountinfo,
          "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
          "22 21 8:1 /srv/photos /mnt/photos rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
          "23 21 0:25 / /tmp rw,nosuid shared:2 - tmpfs tmpfs rw\n"
          "24 21 8:17 / /media/ann/CARD rw,nosuid shared:3 - vfat /dev/sdb1 rw\n"
          "25 21 8:33 / /media/ann/SD\\040Card rw - vfat /dev/sdc1 rw\n"
          "26 21 0:50 / /mnt/nas rw - nfs4 NAS:/export/Photos rw,vers=4.2\n"
          "27 21 0:51 / /home/ann/remote rw - fuse.sshfs ann@Host:/pics rw\n"
          "28 21 0:52 / /mnt/pool rw - fuse.mergerfs pool rw\n"
          "29 21 7:0 / /media/ann/HOLIDAYS ro - iso9660 /dev/loop0 ro\n"
          "30 21 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
          "31 21 0:30 / /var/lib/containers/merged rw - overlay overlay rw,lowerdir=/a\n"
          "32 21 254:1 / /media/ann/Vault rw - ext4 /dev/mapper/vault-photos rw\n"
          "33 21 254:2 / /srv/secret rw - ext4 /dev/mapper/secret rw\n"
          "34 21 8:17 /DCIM /photos/card rw - vfat /dev/sdb1 rw\n"
          "broken line\n");
  }
};

}  // namespace

TEST(Mountinfo, ParsesFieldsAndEscapes) {
  // The optional fields before "-" vary in number. The file-system type and source are the first
  // two fields after it.
  auto m = parse_mountinfo(
      "36 35 98:0 /mnt1 /mnt/with\\040space rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue\n"
      "short line\n");
  // The short line yields no entry.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].major, 98u);
  EXPECT_EQ(m[0].minor, 0u);
  EXPECT_EQ(m[0].root, "/mnt1");
  EXPECT_EQ(m[0].mount_point, "/mnt/with space");
  EXPECT_EQ(m[0].fs_type, "ext3");
  EXPECT_EQ(m[0].source, "/dev/root");

  std::vector<MountEntry> mounts{{0, 1, "/", "/", "ext4", "a"},
                                 {0, 2, "/", "/mnt", "ext4", "b"},
                                 {0, 3, "/", "/mnt/ph", "ext4", "c"},
                                 {0, 4, "/", "/mnt", "ext4", "d"}};
  // Two mounts share /mnt, and the later one in the list wins.
  EXPECT_EQ(find_mount_for_path(mounts, "/mnt/photos")->source, "d");  // later mount on the same point hides
  // The longest mount point that is a whole-component prefix of the path is chosen.
  EXPECT_EQ(find_mount_for_path(mounts, "/mnt/ph/x")->source, "c");
  EXPECT_EQ(find_mount_for_path(mounts, "/srv")->source, "a");
  // The device-number pair restricts the search to mounts of 0:2, so "b" is chosen although "c" is
  // a longer match.
  EXPECT_EQ(find_mount_for_path(mounts, "/mnt/ph", std::pair{0u, 2u})->source, "b");
}

TEST(Volumes, MountsGiveFileSystemIdentifierKindMountPointAndLabel) {
  Fixture f;
  struct Case {
    const char* path;
    const char* fs_name;
    std::optional<std::string> id;
    const char* kind;
    const char* mount_point;
    std::optional<std::string> label;
    const char* path_on_volume;
  } cases[] = {
      {"/morvane-fixture/none", "ext4", "uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "internal", "/", "Photos",
       "morvane-fixture/none"},
      // A bind mount of a folder of the root file system is that file system,
      // at its own place on it.
      {"/mnt/photos/2020", "ext4", "uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "internal", "/", "Photos",
       "srv/photos/2020"},
      {"/srv/photos/2020", "ext4", "uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "internal", "/", "Photos",
       "srv/photos/2020"},
      {"/tmp/morvane-fixture-none/a", "tmpfs", std::nullopt, "unknown", "/tmp", std::nullopt, "morvane-fixture-none/a"},
      {"/media/ann/CARD/DCIM", "vfat", "uuid:1234-abcd", "removable", "/media/ann/CARD", std::nullopt, "DCIM"},
      {"/photos/card/100", "vfat", "uuid:1234-abcd", "removable", "/media/ann/CARD", std::nullopt, "DCIM/100"},
      {"/media/ann/SD Card/DCIM", "vfat", "uuid:1234-abcd", "removable", "/media/ann/SD Card", std::nullopt, "DCIM"},
      {"/mnt/nas/2019", "cifs", "net:nas:/export/photos", "network", "/mnt/nas", std::nullopt, "2019"},
      {"/home/ann/remote/x", "cifs", "net:ann@host:/pics", "network", "/home/ann/remote", std::nullopt, "x"},
      {"/mnt/pool/x", "fuse.mergerfs", std::nullopt, "unknown", "/mnt/pool", std::nullopt, "x"},
      {"/media/ann/HOLIDAYS/a.jpg", "iso9660", "uuid:2020-01-02-03-04-05-00", "optical", "/media/ann/HOLIDAYS",
       "HOLIDAYS", "a.jpg"},
      {"/media/cdrom/a.jpg", "iso9660", "uuid:2020-01-02-03-04-05-00", "optical", "/media/cdrom", "HOLIDAYS", "a.jpg"},
      {"/var/lib/containers/merged/x", "overlay", std::nullopt, "unknown", "/var/lib/containers/merged", std::nullopt,
       "x"},
      // Encrypted and logical volumes take their kind from the disk below.
      {"/media/ann/Vault/2021", "ext4", std::nullopt, "removable", "/media/ann/Vault", std::nullopt, "2021"},
      {"/srv/secret/x", "ext4", std::nullopt, "internal", "/srv/secret", std::nullopt, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Every field is checked against the expectation, so one entry here covers all of a case's
    // outputs.
    auto v = identify_volume(c.path, f.roots);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->fs_name, c.fs_name);
    EXPECT_EQ(v->fs_uuid, c.id);
    EXPECT_EQ(v->kind, c.kind);
    EXPECT_EQ(v->mount_point, c.mount_point);
    EXPECT_EQ(v->label, c.label);
    EXPECT_EQ(v->path_on_volume, c.path_on_volume);
    // volume_identity_for_path answers the same file-system name as identify_volume.
    EXPECT_EQ(volume_identity_for_path(c.path, f.roots), c.fs_name);
  }
  // These follow file_system_keeps_object_ids for the mount's type: ext4 yes, nfs4 and vfat no.
  EXPECT_TRUE(volume_keeps_object_ids("/mnt/photos", f.roots));
  EXPECT_FALSE(volume_keeps_object_ids("/mnt/nas", f.roots));
  EXPECT_FALSE(volume_keeps_object_ids("/media/ann/CARD", f.roots));

  // With the mount table unreadable, every call answers empty or false rather than failing the
  // test.
  VolumeRoots missing = f.roots;
  missing.mountinfo = f.dir.path() / "no-such-file";
  EXPECT_FALSE(identify_volume("/x", missing));
  EXPECT_FALSE(volume_identity_for_path("/x", missing));
  EXPECT_FALSE(volume_keeps_object_ids("/x", missing));
}

TEST(Volumes, RealSystemAnswers) {
  // The folder of this test's temporary files is on some mounted volume.
  auto dir = TempDir::create("vol");
  ASSERT_TRUE(dir);
  auto v = identify_volume(dir->path());
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->fs_name.empty());
  // The mount point found must contain the queried folder.
  EXPECT_TRUE(path_is_within(dir->path(), v->mount_point));
  EXPECT_EQ(volume_identity_for_path(dir->path()), v->fs_name);
}

TEST(Volumes, RelativePathsAndNameRules) {
  EXPECT_EQ(volume_relative_path("/media/ann/CARD/DCIM/100", "/media/ann/CARD"), "DCIM/100");
  // A trailing slash on the mount point still matches, and the volume's own root gives an empty
  // relative path.
  EXPECT_EQ(volume_relative_path("/media/ann/CARD", "/media/ann/CARD/"), "");
  EXPECT_EQ(volume_relative_path("/mnt/photos/2020", "/"), "mnt/photos/2020");
  // Matching is by whole components: /mnt/photoshop is not inside /mnt/photos, so the path falls
  // back to the root form.
  EXPECT_EQ(volume_relative_path("/mnt/photoshop/a", "/mnt/photos"), "mnt/photoshop/a");
  // Backslashes and colons are ordinary name characters on POSIX paths.
  EXPECT_EQ(volume_relative_path("/a/back\\slash:colon", "/a"), "back\\slash:colon");
  // The ".." is left as written.
  EXPECT_EQ(simplify_windows_path("/a/b/../c"), fs::path("/a/b/../c"));

  for (const char* yes : {"hfs", "xfs", "zfs", "btrfs", "tmpfs", "apfs", "ext4", "f2fs", "ntfs", "refs"}) {
    EXPECT_TRUE(file_system_keeps_object_ids(std::string(yes))) << yes;
  }
  // Names are case-sensitive ("ntfs" passes, "NTFS" does not), and an empty name is refused like a
  // missing one.
  for (const char* no : {"NTFS", "vfat", "exfat", "cifs", "ext3", ""}) {
    EXPECT_FALSE(file_system_keeps_object_ids(std::string(no))) << no;
  }
  EXPECT_FALSE(file_system_keeps_object_ids(std::nullopt));
  EXPECT_TRUE(is_fat_file_system_name("vfat"));
  EXPECT_FALSE(is_fat_file_system_name("ext4"));
}

TEST(Volumes, RegisterSourceVolume) {
  Fixture f;
  auto db = open_catalog(f.dir.path() / "catalog.sqlite");
  ASSERT_TRUE(db) << db.error().to_string();
  ASSERT_TRUE(db->execute(
      "INSERT INTO sources (id, path, label, added_at) VALUES (1, '/media/ann/CARD/DCIM', 'a', 1), "
      "(2, '/media/ann/SD Card/x', 'b', 1), (3, '/tmp/morvane-fixture-none', 'c', 1), "
      "(4, '/tmp/morvane-fixture-none/2', 'd', 1)"));
  ASSERT_TRUE(register_source_volume(*db, 1, "/media/ann/CARD/DCIM", f.roots));
  // Overwrites label and kind, so the next registration shows which of them it rewrites.
  ASSERT_TRUE(db->execute("UPDATE volume SET label = 'Kept', kind = 'old'"));
  // The same file system found at another mount point: same row, new mount
  // point and kind, old label kept (none read now).
  ASSERT_TRUE(register_source_volume(*db, 2, "/media/ann/SD Card/x", f.roots));
  // Without an identifier rows are found by mount point.
  ASSERT_TRUE(register_source_volume(*db, 3, "/tmp/morvane-fixture-none", f.roots));
  ASSERT_TRUE(register_source_volume(*db, 4, "/tmp/morvane-fixture-none/2", f.roots));

  auto q = db->prepare("SELECT count(*) FROM volume");
  ASSERT_TRUE(q && q->step().value());
  // Two rows: the FAT volume and the tmpfs.
  EXPECT_EQ(q->column_int64(0), 2);
  auto v = db->prepare("SELECT mount_point, label, kind, fs_uuid, length(uuid) FROM volume WHERE fs_uuid IS NOT NULL");
  ASSERT_TRUE(v && v->step().value());
  EXPECT_EQ(v->column_text(0), "/media/ann/SD Card");
  EXPECT_EQ(v->column_text(1), "Kept");
  EXPECT_EQ(v->column_text(2), "removable");
  EXPECT_EQ(v->column_text(3), "uuid:1234-abcd");
  // The row's own uuid column holds 36 characters.
  EXPECT_EQ(v->column_int64(4), 36);
  auto s = db->prepare("SELECT id, volume_id, volume_rel FROM sources ORDER BY id");
  ASSERT_TRUE(s);
  std::vector<std::string> rows;
  while (s->step().value()) {
    rows.push_back(s->column_text(0) + ":" + s->column_text(1) + ":" + s->column_text(2));
  }
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "1:1:DCIM");
  EXPECT_EQ(rows[1], "2:1:x");
  EXPECT_EQ(rows[2], "3:2:morvane-fixture-none");
  EXPECT_EQ(rows[3], "4:2:morvane-fixture-none/2");

  // A folder whose volume cannot be identified keeps what it had.
  VolumeRoots missing = f.roots;
  missing.mountinfo = f.dir.path() / "gone";
  // Registration still succeeds when no volume is found, and the earlier volume_rel of source 1
  // stays.
  ASSERT_TRUE(register_source_volume(*db, 1, "/elsewhere", missing));
  auto kept = db->prepare("SELECT volume_rel FROM sources WHERE id = 1");
  ASSERT_TRUE(kept && kept->step().value());
  EXPECT_EQ(kept->column_text(0), "DCIM");
}

TEST(Volumes, OneFileSystemMountedAtSeveralPlacesHasOnePlace) {
  // The card is mounted whole at /media/ann/CARD, and its DCIM folder is
  // bound to /photos/card as well. Folders reached either way, registered in
  // either order, leave one mount point, and neither folder looks offline.
  Fixture f;
  const std::string through_bind = "/photos/card/2020";
  const std::string through_root = "/media/ann/CARD/Other";
  // Both registration orders must end with the same single row and mount point.
  for (bool bind_first : {true, false}) {
    SCOPED_TRACE(bind_first ? "bind mount first" : "own mount first");
    TempDir dir = std::move(*TempDir::create("volume-db"));
    auto db = open_catalog(dir.path() / "catalog.sqlite");
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->execute("INSERT INTO sources (id, path, label, added_at) VALUES (1, '/photos/card/2020', 'a', 1), "
                            "(2, '/media/ann/CARD/Other', 'b', 1)"));
    for (int id : bind_first ? std::vector{1, 2} : std::vector{2, 1}) {
      ASSERT_TRUE(register_source_volume(*db, id, id == 1 ? through_bind : through_root, f.roots));
    }
    auto v = db->prepare("SELECT count(*), min(mount_point) FROM volume");
    ASSERT_TRUE(v && v->step().value());
    EXPECT_EQ(v->column_int64(0), 1);
    // The whole-file-system mount wins over the bind of /DCIM, whichever source came first.
    EXPECT_EQ(v->column_text(1), "/media/ann/CARD");
    auto s = db->prepare("SELECT group_concat(volume_rel, ',') FROM (SELECT volume_rel FROM sources ORDER BY id)");
    ASSERT_TRUE(s && s->step().value());
    // The bind-mounted folder is stored relative to the card's root, hence "DCIM/2020".
    EXPECT_EQ(s->column_text(0), "DCIM/2020,Other");

    const VolumeIdentifier identify = [&](const fs::path& p) { return identify_volume(p, f.roots); };
    for (auto [id, folder] : {std::pair{1, through_bind}, std::pair{2, through_root}}) {
      // check_folder_volume re-identifies each folder through `identify` and must accept both
      // folders as present.
      auto checked = check_folder_volume(*db, id, folder, identify);
      EXPECT_TRUE(checked) << folder << ": " << checked.error().to_string();
    }
  }
}

// The same with the kernel's own mount table: a tmpfs and a bind mount of
// one of its folders, made in a private mount namespace.
TEST(Volumes, ABindMountIsTheFileSystemItShows) {
  TempDir dir = std::move(*TempDir::create("bind"));
  // Canonical paths, so the paths checked match the mount points the kernel writes in its table.
  const fs::path base = fs::canonical(dir.path());
  const fs::path disk = base / "disk", view = base / "view";
  fs::create_directories(disk);
  fs::create_directories(view);
  // The lambda runs under run_with_private_mounts, so its mounts are not seen outside it. `report`
  // carries its exit code and the lines it reported.
  const auto report = morvane::catalog::testing::run_with_private_mounts([&](const auto& child) {
    if (::mount("disk", disk.c_str(), "tmpfs", 0, "size=1m") != 0) child.fail("mounting tmpfs");
    std::error_code ec;
    fs::create_directories(disk / "photos/2020", ec);
    if (ec) child.fail("making folders");
    // Binds only the photos subfolder of the tmpfs onto `view`.
    if (::mount((disk / "photos").c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) child.fail("bind mount");
    for (const fs::path& p : {view / "2020", disk / "photos/2020"}) {
      auto v = identify_volume(p);
      if (!v) child.fail("no volume for " + p.string());
      // Each path reports the mount point and path on the volume. Both are expected to name the
      // tmpfs mount and "photos/2020".
      child.say(v->mount_point + " " + v->path_on_volume);
    }
    return 0;
  });
  ASSERT_EQ(report.exit_code, 0) << report.output;
  const std::string expected = disk.string() + " photos/2020\n";
  // One line per queried path, so the expected line appears twice.
  EXPECT_EQ(report.output, expected + expected);
}
