// The mount table as /proc/self/mountinfo gives it, and the mount that holds
// a path. Readers take the table's location as a parameter so tests can hand
// them fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::catalog {

struct MountEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;         // the folder of the file system mounted here ("/" unless a bind mount)
  std::string mount_point;  // unescaped
  std::string fs_type;      // as written ("ext4", "fuse.sshfs")
  std::string source;       // unescaped ("/dev/sda1", "server:/export", "tmpfs")
};

// Parses the whole table; malformed lines are skipped. Octal escapes
// (\040 and the like) in paths are decoded.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mount whose mount point is the longest component-wise prefix of
// `absolute_path`; among mounts on the same point the last one (the visible
// one) wins. When `device` is given, mounts of that device are preferred.
std::optional<MountEntry> find_mount_for_path(const std::vector<MountEntry>& mounts, const std::filesystem::path& absolute_path,
                                              std::optional<std::pair<std::uint32_t, std::uint32_t>> device = std::nullopt);

// The mount that stands for the file system `mount` belongs to (the mounts
// with the same device numbers): the one showing its root ("/") when there
// is one, else the one showing the highest folder of it; earlier mounts win
// ties, and a mount hidden by a later one at the same place never counts.
// Bind mounts and subvolumes thus give one answer whichever of them a path
// is reached through. `mount` must be one of `mounts` or equal to one.
MountEntry volume_mount_of(const std::vector<MountEntry>& mounts, const MountEntry& mount);

// The place of `absolute_path` (which `mount` holds) from the root of the
// mounted file system: the mount's root followed by the path below its mount
// point, components joined by "/", without a leading "/". The same folder
// gives the same text through every mount of its file system.
std::string file_system_relative_path(const MountEntry& mount, const std::filesystem::path& absolute_path);

// True when `path` lies at or below `base`, comparing whole components.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace morvane::catalog
