// Volumes from the mount table, sysfs and libblkid. The kind comes from the
// block device's place in sysfs, the identifier from the file system itself
// (never from /dev/disk/by-uuid, which may be absent), so a disk keeps its
// identity when it is mounted at another place.
#include "morvane/catalog/volumes/volumes.h"

#include <blkid/blkid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "morvane/base/files/file_util.h"
#include "morvane/base/text/utf8.h"
#include "morvane/base/crypto/uuid.h"
#include "morvane/catalog/database/catalog_clock.h"

namespace fs = std::filesystem;

namespace morvane::catalog {

namespace {

// Describes the volume that holds a path and records it in the catalog. mount_holding reads
// mountinfo, finds the mount the path is reached through, and the visible mount that stands for
// that device. describe_mount then sorts network file systems by type and others by their sysfs
// device, and probes the device with libblkid for a UUID and label. register_source_volume finds
// or inserts the volume row, by fs_uuid or else by mount point, and points the source at it with
// its path on the volume.
std::optional<std::string> read_attr(const fs::path& p) {
  auto content = base::read_file(p);
  if (!content) return std::nullopt;
  // sysfs attribute files end in a newline, so the value is trimmed before it is compared, for
  // example with "1".
  return std::string(base::trim_unicode_whitespace(*content));
}

// The sysfs folder of a block device, resolved to its place in the device tree.
std::optional<fs::path> sysfs_device_dir(const MountEntry& m, const VolumeRoots& roots) {
  std::error_code ec;
  // Major number 0 marks an anonymous device with no dev/block entry, so that lookup is skipped.
  if (m.major != 0) {
    auto link = roots.sysfs / "dev" / "block" / (std::to_string(m.major) + ":" + std::to_string(m.minor));
    auto dir = fs::canonical(link, ec);
    if (!ec) return dir;
  }
  // File systems on anonymous device numbers (btrfs) name their device only
  // as the mount source.
  if (m.source.starts_with("/dev/")) {
    std::string name = fs::path(m.source).filename().string();
    // Drops the "/dev/" prefix so the node is looked up under roots.dev, which may not be /dev.
    // Canonicalizing resolves symlinked node names to the kernel's device name.
    fs::path node = roots.dev / m.source.substr(5);
    auto real = fs::canonical(node, ec);
    if (!ec) name = real.filename().string();
    auto dir = fs::canonical(roots.sysfs / "class" / "block" / name, ec);
    if (!ec) return dir;
  }
  return std::nullopt;
}

std::string device_name(const fs::path& sys_dir) {
  if (auto uevent = base::read_file(sys_dir / "uevent")) {
    std::string_view text = *uevent;
    while (!text.empty()) {
      auto nl = text.find('\n');
      auto line = text.substr(0, nl);
      // Prefers the kernel's DEVNAME, for example "sda1". When it is absent, the sysfs folder name
      // is used.
      if (line.starts_with("DEVNAME=")) return std::string(line.substr(8));
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }
  return sys_dir.filename().string();
}

std::string subsystem_of(const fs::path& dir) {
  std::error_code ec;
  auto target = fs::read_symlink(dir / "subsystem", ec);
  // An empty string when the entry has no subsystem link.
  return ec ? std::string() : target.filename().string();
}

// Device-mapper and RAID devices (LUKS, LVM, md) nest a few levels at most;
// the bound only guards against a looping fixture or a damaged sysfs.
constexpr int kMaxStackedDevices = 8;

bool is_removable(const fs::path& sys_dir, const VolumeRoots& roots, int depth = 0) {
  std::error_code ec;
  fs::path disk = sys_dir;
  // A partition has no removable flag of its own, so its parent disk is checked.
  if (fs::exists(sys_dir / "partition", ec)) disk = sys_dir.parent_path();
  if (read_attr(disk / "removable") == "1") return true;
  auto top = fs::weakly_canonical(roots.sysfs, ec);
  for (fs::path p = disk; p.has_parent_path() && p != p.parent_path(); p = p.parent_path()) {
    // Climbs the device's ancestors but stops once it leaves the sysfs root. If the root could not
    // be resolved, it climbs to "/".
    if (!ec && !path_is_within(p, top)) break;
    auto sub = subsystem_of(p);
    if (sub == "usb") return true;
    // An MMC device counts only when its type is "SD", a card slot.
    if (sub == "mmc" && read_attr(p / "type") == "SD") return true;
  }
  // A mapped or assembled device lives under devices/virtual: what it is
  // built on, listed in slaves/, decides. One removable part is enough, as
  // unplugging it takes the whole volume away.
  if (depth >= kMaxStackedDevices) return false;
  std::error_code list_ec;
  // A missing slaves folder sets list_ec and ends the loop with no entries.
  for (fs::directory_iterator it(disk / "slaves", list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
    std::error_code link_ec;
    auto below = fs::canonical(it->path(), link_ec);
    if (!link_ec && is_removable(below, roots, depth + 1)) return true;
  }
  return false;
}

struct Probed {
  std::optional<std::string> uuid;
  std::optional<std::string> label;
};

Probed probe_device(const fs::path& node, bool system_dev) {
  Probed out;
  if (blkid_probe pr = blkid_new_probe_from_filename(node.c_str())) {
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
    // A return of 0 means exactly one superblock was identified. On other results, uuid and label
    // stay empty.
    if (blkid_do_safeprobe(pr) == 0) {
      const char* data = nullptr;
      std::size_t len = 0;
      if (blkid_probe_lookup_value(pr, "UUID", &data, &len) == 0 && data != nullptr) out.uuid = std::string(data);
      if (blkid_probe_lookup_value(pr, "LABEL", &data, &len) == 0 && data != nullptr) out.label = std::string(data);
    }
    // The probe is freed before returning, whether or not values were found.
    blkid_free_probe(pr);
    return out;
  }
  // Without read access to the device (an agent running as a user), the
  // system's blkid cache may still know it.
  if (system_dev) {
    if (char* v = blkid_get_tag_value(nullptr, "UUID", node.c_str())) {
      out.uuid = v;
      // blkid_get_tag_value hands back an allocated string, which is released with free after
      // copying.
      free(v);
    }
    if (char* v = blkid_get_tag_value(nullptr, "LABEL", node.c_str())) {
      out.label = v;
      free(v);
    }
  }
  return out;
}

std::optional<std::vector<MountEntry>> read_mounts(const VolumeRoots& roots) {
  auto text = base::read_file(roots.mountinfo);
  if (!text) return std::nullopt;
  return parse_mountinfo(*text);
}

struct HeldPath {
  MountEntry mount;      // the mount the path is reached through
  MountEntry volume;     // the mount that stands for its file system
  fs::path absolute;
};

std::optional<HeldPath> mount_holding(const fs::path& path, const VolumeRoots& roots) {
  auto mounts = read_mounts(roots);
  if (!mounts) return std::nullopt;
  std::error_code ec;
  // If canonicalizing fails, the plain absolute form is used, or the path itself when it is
  // already absolute.
  fs::path abs = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) abs = path.is_absolute() ? path : fs::absolute(path, ec);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> device;
  struct stat st {};
  // Device numbers are only known when stat succeeds. Otherwise find_mount_for_path matches by
  // path alone.
  if (::stat(abs.c_str(), &st) == 0) device = std::pair{major(st.st_dev), minor(st.st_dev)};
  auto mount = find_mount_for_path(*mounts, abs, device);
  if (!mount) return std::nullopt;
  MountEntry volume = volume_mount_of(*mounts, *mount);
  return HeldPath{std::move(*mount), std::move(volume), std::move(abs)};
}

}  // namespace

// Returns the path unchanged on this platform.
fs::path simplify_windows_path(fs::path path) { return path; }

bool is_network_fs_type(std::string_view fs_type) {
  static constexpr std::array<std::string_view, 22> kNetwork = {
      "nfs",         "nfs4",        "cifs",       "smb3",          "smbfs",      "ncpfs",
      "afs",         "9p",          "ceph",       "glusterfs",     "lustre",     "davfs",
      "coda",        "fuse.sshfs",  "fuse.rclone", "fuse.s3fs",    "fuse.glusterfs", "fuse.davfs2",
      "fuse.smbnetfs", "fuse.gvfsd-fuse", "fuse.curlftpfs", "fuse.ceph"};
  // Compared after lowercasing, so "NFS4" matches.
  std::string lower = base::ascii_lower(fs_type);
  for (auto n : kNetwork) {
    if (lower == n) return true;
  }
  return false;
}

VolumeInfo describe_mount(const MountEntry& mount, const VolumeRoots& roots) {
  VolumeInfo info;
  info.mount_point = mount.mount_point;
  std::string type = base::ascii_lower(mount.fs_type);
  // Every network type is stored with fs_name "cifs". Its identifier is the lowercased mount
  // source, for example "net:server:/share". No device is probed.
  if (is_network_fs_type(type)) {
    info.kind = "network";
    info.fs_name = "cifs";
    info.fs_uuid = "net:" + base::ascii_lower(mount.source);
    return info;
  }
  info.fs_name = type;
  auto sys_dir = sysfs_device_dir(mount, roots);
  std::string name = sys_dir ? device_name(*sys_dir) : std::string();
  // Optical is chosen by file system type or by an "sr" device name, even when sysfs gave no
  // folder.
  if (type == "iso9660" || type == "udf" || name.starts_with("sr")) {
    info.kind = "optical";
  } else if (!sys_dir) {
    info.kind = "unknown";
  } else {
    info.kind = is_removable(*sys_dir, roots) ? "removable" : "internal";
  }
  // tmpfs, overlay and mounts without a sysfs device are never probed, so they get no fs_uuid.
  if (type == "tmpfs" || type == "overlay" || !sys_dir) return info;
  auto probed = probe_device(roots.dev / name, roots.dev == "/dev");
  if (probed.uuid && !probed.uuid->empty()) info.fs_uuid = "uuid:" + base::ascii_lower(*probed.uuid);
  if (probed.label && !probed.label->empty()) info.label = probed.label;
  return info;
}

std::optional<VolumeInfo> identify_volume(const fs::path& path, const VolumeRoots& roots) {
  auto held = mount_holding(path, roots);
  if (!held) return std::nullopt;
  // The volume mount decides kind and identity. The relative path is computed from the mount the
  // folder is actually reached through, including that mount's root.
  VolumeInfo info = describe_mount(held->volume, roots);
  info.path_on_volume = file_system_relative_path(held->mount, held->absolute);
  return info;
}

// Example: "/mnt/d/a/b" with base "/mnt/d" gives "a/b". A path outside the base gives all its
// components, without the leading slash.
std::string volume_relative_path(const fs::path& path, const fs::path& base) {
  std::vector<std::string> parts;
  for (const auto& c : path) {
    auto s = c.string();
    if (s.empty() || s == "/") continue;
    parts.push_back(std::move(s));
  }
  std::size_t skip = 0;
  if (path_is_within(path, base)) {
    for (const auto& c : base) {
      auto s = c.string();
      if (!s.empty() && s != "/") ++skip;
    }
  }
  std::string out;
  for (std::size_t i = skip; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

CatalogResult<void> register_source_volume(Database& db, std::int64_t source_id, const fs::path& folder,
                                           const VolumeRoots& roots) {
  auto info = identify_volume(folder, roots);
  // An unidentified folder is not an error. Nothing is written.
  if (!info) return {};
  std::int64_t now = unix_time_secs();
  const std::string& mount_text = info->mount_point;

  std::optional<std::int64_t> volume_id;
  {
    // With an fs_uuid the volume is matched on it alone. Otherwise the match is a row with no
    // fs_uuid at the same mount point whose agent_uuid is NULL, since binding NULL to "IS ?2"
    // means IS NULL.
    auto stmt = info->fs_uuid
                    ? db.prepare("SELECT id, uuid FROM volume WHERE fs_uuid = ?1")
                    : db.prepare("SELECT id, uuid FROM volume WHERE fs_uuid IS NULL AND mount_point = ?1 AND agent_uuid IS ?2");
    if (!stmt) return std::unexpected(stmt.error());
    if (info->fs_uuid) {
      stmt->bind(1, *info->fs_uuid);
    } else {
      stmt->bind(1, mount_text).bind(2, std::nullopt);
    }
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // Only the first matching row is used.
    if (*row) volume_id = stmt->column_int64(0);
  }

  if (volume_id) {
    auto upd = db.prepare(
        "UPDATE volume SET mount_point = ?1, label = COALESCE(?2, label), kind = ?3, last_seen_at = ?4 WHERE id = ?5");
    if (!upd) return std::unexpected(upd.error());
    upd->bind(1, mount_text).bind(2, info->label).bind(3, info->kind).bind(4, now).bind(5, *volume_id);
    if (auto r = upd->run(); !r) return std::unexpected(r.error());
  } else {
    auto ins = db.prepare(
        "INSERT INTO volume (uuid, kind, label, fs_uuid, mount_point, agent_uuid, created_at, last_seen_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?6)");
    if (!ins) return std::unexpected(ins.error());
    // A new volume gets a fresh random uuid and a NULL agent. created_at and last_seen_at both use
    // ?6.
    ins->bind(1, base::new_uuid_v4()).bind(2, info->kind).bind(3, info->label).bind(4, info->fs_uuid);
    ins->bind(5, mount_text).bind(6, now);
    if (auto r = ins->run(); !r) return std::unexpected(r.error());
    volume_id = db.last_insert_rowid();
  }

  // Runs only after a volume id exists, from the lookup or the insert.
  auto src = db.prepare("UPDATE sources SET volume_id = ?1, volume_rel = ?2 WHERE id = ?3");
  if (!src) return std::unexpected(src.error());
  src->bind(1, *volume_id).bind(2, info->path_on_volume).bind(3, source_id);
  if (auto r = src->run(); !r) return std::unexpected(r.error());
  return {};
}

std::optional<std::string> volume_identity_for_path(const fs::path& path, const VolumeRoots& roots) {
  auto held = mount_holding(path, roots);
  if (!held) return std::nullopt;
  std::string type = base::ascii_lower(held->mount.fs_type);
  // Network mounts report "cifs", as describe_mount does.
  if (is_network_fs_type(type)) return "cifs";
  return type;
}

bool file_system_keeps_object_ids(const std::optional<std::string>& fs_name) {
  if (!fs_name) return false;
  // Exact, case-sensitive match. Network file systems, reported as "cifs", are not in the list and
  // return false.
  for (std::string_view n : {"hfs", "xfs", "zfs", "btrfs", "tmpfs", "apfs", "ext4", "f2fs", "ntfs", "refs"}) {
    if (*fs_name == n) return true;
  }
  return false;
}

bool volume_keeps_object_ids(const fs::path& path, const VolumeRoots& roots) {
  return file_system_keeps_object_ids(volume_identity_for_path(path, roots));
}

bool is_fat_file_system_name(std::string_view fs_name) {
  // Exact, case-sensitive match on the name as given.
  for (std::string_view n : {"fat", "vfat", "msdos", "exfat", "fat32", "fat16"}) {
    if (fs_name == n) return true;
  }
  return false;
}

}  // namespace morvane::catalog
