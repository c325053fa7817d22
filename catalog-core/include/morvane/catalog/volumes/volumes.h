// The catalogue's view of volumes: which mounted file system holds a folder,
// what kind of device it lives on, the identifier that recognises it again
// after it is mounted elsewhere, and its `volume` row.
//
// Nothing is cached: every call reads the mount table, sysfs and the device
// afresh. Reading takes its mountinfo, sysfs and device roots as parameters
// (VolumeRoots) so tests can hand them fixtures.
//
//   kind        "network" for network file systems; "optical" for iso9660/udf
//               or an sr device; "removable" when sysfs marks the disk
//               removable or it hangs below a USB bus or an SD card slot,
//               for a device-mapper or RAID device (LUKS, LVM) when any
//               device it is built on is;
//               "internal" for other block devices; "unknown" without one.
//   fs_uuid     "uuid:" + the file system's UUID in lower case (libblkid,
//               read from the mount's device), or "net:" + the mount source in
//               lower case for network file systems; none for tmpfs, overlay
//               and other file systems without a device or UUID.
//   fs name     mountinfo's type in lower case; "cifs" for every network
//               file system, which tells callers not to trust object ids.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/volumes/mountinfo.h"

namespace morvane::catalog {

struct VolumeRoots {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path sysfs = "/sys";
  std::filesystem::path dev = "/dev";
};

struct VolumeInfo {
  std::string kind;
  // Where the volume is mounted: the mount that shows its root, or the most
  // of it (volume_mount_of), whichever of its mounts the path was found
  // through, so that a bind mount does not make a second place.
  std::string mount_point;
  std::optional<std::string> fs_uuid;
  std::optional<std::string> label;
  std::string fs_name;  // the file-system name, as volume_identity_for_path gives it
  // identify_volume only: the path from the root of the file system
  // (file_system_relative_path), the same through every mount of it.
  std::string path_on_volume;
};

// Linux paths have no verbatim or long form: the path comes back unchanged.
std::filesystem::path simplify_windows_path(std::filesystem::path path);

// Network file-system types (nfs, cifs, sshfs, ...), compared in lower case.
bool is_network_fs_type(std::string_view fs_type);

// What a mount entry is: kind, identifier, label and file-system name.
VolumeInfo describe_mount(const MountEntry& mount, const VolumeRoots& roots = {});

// The volume that holds `path` (made absolute; need not exist), or nullopt
// when the mount table cannot be read. Never an error.
std::optional<VolumeInfo> identify_volume(const std::filesystem::path& path, const VolumeRoots& roots = {});

// The path below `base` with its components joined by "/"; the whole path
// (without its leading "/") when it does not lie below `base`. A folder at
// the root of its volume gives "".
std::string volume_relative_path(const std::filesystem::path& path, const std::filesystem::path& base);

// Records the volume of a folder: finds or creates its `volume` row (by
// fs_uuid, or by mount point among rows without fs_uuid and agent_uuid) and
// points the folder's `sources` row at it with its volume-relative path,
// which is taken from the file system's root (path_on_volume), so the same
// folder has the same place through a bind mount or its own mount.
// A volume that cannot be identified changes nothing. The caller holds the
// catalogue writer lock; each statement commits on its own.
CatalogResult<void> register_source_volume(Database& db, std::int64_t source_id, const std::filesystem::path& folder,
                                           const VolumeRoots& roots = {});

// The file-system name of the volume holding `path`, or nullopt.
std::optional<std::string> volume_identity_for_path(const std::filesystem::path& path, const VolumeRoots& roots = {});

// True for file systems whose object ids (inode numbers) stay with a file:
// hfs xfs zfs btrfs tmpfs apfs ext4 f2fs ntfs refs, compared exactly.
bool file_system_keeps_object_ids(const std::optional<std::string>& fs_name);
bool volume_keeps_object_ids(const std::filesystem::path& path, const VolumeRoots& roots = {});

// FAT-family names: fat vfat msdos exfat fat32 fat16.
bool is_fat_file_system_name(std::string_view fs_name);

}  // namespace morvane::catalog
