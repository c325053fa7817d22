// Reading /proc/self/mountinfo. Each line:
//   id parent major:minor root mount-point options [optional...] - type source super-options
// Paths in it escape space, tab, newline and backslash as \ooo octal.
#include "morvane/catalog/volumes/mountinfo.h"

#include <charconv>

namespace morvane::catalog {

namespace {

// Parses mountinfo text into MountEntry records and answers path questions about them. It finds
// which mount holds a path, which visible mount best stands for the same device, and a path
// relative to the file system's own root. Paths are compared as lists of components with empty and
// "/" parts dropped, not as string prefixes, so "/mnt/a" is not within "/mnt/ab". Entries keep the
// table's order, and the lookups depend on it: a later entry at the same mount point hides an
// earlier one.
std::string unescape(std::string_view s) {
  auto is_oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decodes only a backslash followed by exactly three octal digits. "\040" becomes 4*8 = 32, a
    // space. Any other backslash is copied as is.
    if (s[i] == '\\' && i + 3 < s.size() && is_oct(s[i + 1]) && is_oct(s[i + 2]) && is_oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits on spaces only, and runs of spaces yield no empty fields. Spaces inside paths arrive
// escaped, so they never split a path.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool parse_u32(std::string_view s, std::uint32_t& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be digits that fit in 32 bits. "8x" or an empty string fails.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Iterating "/a//b/" yields "/", "a", "b" and "". Only "a" and "b" are kept.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    auto s = c.string();
    if (s.empty() || s == "/") continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is consumed whole.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto f = split_fields(line);
    // Ten fields is the minimum: six fixed fields, the "-" separator, and type, source and options
    // after it. Shorter lines are skipped.
    if (f.size() < 10) continue;
    // Optional fields start at index 6. The first "-" from there on is the separator.
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The type and source must follow the separator, or the line is dropped.
    if (dash + 2 >= f.size()) continue;
    MountEntry e;
    // A line whose major:minor field does not parse is skipped, not kept with zero numbers.
    auto colon = f[2].find(':');
    if (colon == std::string_view::npos || !parse_u32(f[2].substr(0, colon), e.major) ||
        !parse_u32(f[2].substr(colon + 1), e.minor)) {
      continue;
    }
    e.root = unescape(f[3]);
    e.mount_point = unescape(f[4]);
    e.fs_type = unescape(f[dash + 1]);
    e.source = unescape(f[dash + 2]);
    out.push_back(std::move(e));
  }
  return out;
}

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = components(path);
  auto b = components(base);
  // A base with more components cannot contain the path. A base of "/" has no components and
  // contains every path.
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
}

std::optional<MountEntry> find_mount_for_path(const std::vector<MountEntry>& mounts,
                                              const std::filesystem::path& absolute_path,
                                              std::optional<std::pair<std::uint32_t, std::uint32_t>> device) {
  // match_device is only true when a device was given, so device is never read empty.
  auto pick = [&](bool match_device) -> std::optional<MountEntry> {
    const MountEntry* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& m : mounts) {
      if (match_device && (m.major != device->first || m.minor != device->second)) continue;
      if (!path_is_within(absolute_path, m.mount_point)) continue;
      std::size_t len = components(m.mount_point).size();
      // Uses >= so, among mount points of equal depth, the entry listed last wins. Deeper mount
      // points beat shallower ones.
      if (best == nullptr || len >= best_len) {
        best = &m;
        best_len = len;
      }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
  };
  if (device) {
    // Falls back to a path-only match when no entry carries the path's device numbers.
    if (auto m = pick(true)) return m;
  }
  return pick(false);
}

MountEntry volume_mount_of(const std::vector<MountEntry>& mounts, const MountEntry& mount) {
  // A mount is hidden when any later entry uses the same mount point.
  auto hidden = [&](std::size_t index) {
    for (std::size_t later = index + 1; later < mounts.size(); ++later) {
      if (components(mounts[later].mount_point) == components(mounts[index].mount_point)) return true;
    }
    return false;
  };
  const MountEntry* best = nullptr;
  std::size_t best_depth = 0;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const MountEntry& m = mounts[i];
    if (m.major != mount.major || m.minor != mount.minor || hidden(i)) continue;
    const std::size_t depth = components(m.root).size();
    // Prefers the visible mount of the same device with the shallowest root. A mount of the file
    // system's root ("/", depth 0) beats a bind mount of "/home/x". On a tie, the first one is
    // kept.
    if (best == nullptr || depth < best_depth) {
      best = &m;
      best_depth = depth;
    }
  }
  // When no visible entry shares the device, the given mount stands for itself.
  return best != nullptr ? *best : mount;
}

std::string file_system_relative_path(const MountEntry& mount, const std::filesystem::path& absolute_path) {
  std::vector<std::string> parts = components(mount.root);
  const auto below = components(absolute_path);
  // Example: root "/sub", mount point "/mnt/d", path "/mnt/d/photos/a.jpg" gives
  // "sub/photos/a.jpg". A path outside the mount point is appended whole after the root's parts.
  const std::size_t skip = path_is_within(absolute_path, mount.mount_point) ? components(mount.mount_point).size() : 0;
  for (std::size_t i = skip; i < below.size(); ++i) parts.push_back(below[i]);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace morvane::catalog
