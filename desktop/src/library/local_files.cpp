/*
 * Turns an access root into a local filesystem path; it may be a plain path or a file, smb or cifs
 * URL. File URLs are percent-decoded directly. SMB URLs are split into host, share and folders;
 * the share is found in the mount table, then among GVfs folders, and the decoded folders are
 * appended below it. ShareLocations::current supplies the GVfs root from XDG_RUNTIME_DIR.
 */
#include "morvane/desktop/library/local_files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include "morvane/base/files/file_util.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/volumes/mountinfo.h"

namespace morvane::desktop {
namespace fs = std::filesystem;

namespace {

// Returns -1 for a non-hex character, which makes percent_decode_text copy the escape as written.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder also counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The mount point of the share //host/share: the last (visible) mount whose
// source names it, the host compared without case; else the share's GVfs
// folder when it exists.
std::optional<fs::path> share_mount_point(std::string_view host, std::string_view share,
                                          const ShareLocations& shares) {
  const std::string wanted_host = base::ascii_lower(host);
  std::optional<fs::path> found;
  if (auto table = base::read_file(shares.mountinfo)) {
    for (const catalog::MountEntry& mount : catalog::parse_mountinfo(*table)) {
      std::string_view source = mount.source;
      if (!source.starts_with("//")) continue;
      source.remove_prefix(2);
      const std::size_t slash = source.find('/');
      if (slash == std::string_view::npos) continue;
      std::string_view mounted_share = source.substr(slash + 1);
      while (mounted_share.ends_with('/')) mounted_share.remove_suffix(1);
      // A later match overwrites an earlier one. Share names are compared exactly, after trailing
      // slashes on the mount source are dropped.
      if (base::ascii_lower(source.substr(0, slash)) == wanted_host && mounted_share == share) {
        found = fs::path(mount.mount_point);
      }
    }
  }
  if (found) return found;
  if (shares.gvfs) {
    // Tries the host as written, then lowercased. For an already lowercase host, the same folder
    // is simply checked twice.
    for (const std::string& name : {std::string(host), wanted_host}) {
      fs::path folder = *shares.gvfs / ("smb-share:server=" + name + ",share=" + std::string(share));
      if (is_folder(folder)) return folder;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> share_path(std::string_view rest, const ShareLocations& shares) {
  // Example: for rest "user@Nas:445/Photos/2020%20Trip/", the user info and port are dropped,
  // giving host "Nas", share "Photos" and remainder "/2020%20Trip/". After trimming and decoding,
  // the folders become "2020 Trip".
  const std::size_t authority_end = rest.find('/');
  if (authority_end == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, authority_end);
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);

  std::string_view after = rest.substr(authority_end + 1);
  const std::size_t share_end = after.find('/');
  const std::string_view share = after.substr(0, share_end);
  std::string_view remainder = share_end == std::string_view::npos ? std::string_view() : after.substr(share_end);
  if (host.empty() || share.empty()) return std::nullopt;

  while (remainder.starts_with('/')) remainder.remove_prefix(1);
  while (remainder.ends_with('/')) remainder.remove_suffix(1);
  const std::string folders = percent_decode_text(remainder);

  auto path = share_mount_point(host, percent_decode_text(share), shares);
  if (!path) return std::nullopt;
  std::size_t start = 0;
  // The <= bound lets the part after the last slash be visited. For "a/b", the parts are "a" and
  // then "b", and empty parts from doubled slashes are skipped.
  while (start <= folders.size()) {
    const std::size_t slash = std::min(folders.find('/', start), folders.size());
    const std::string_view part = std::string_view(folders).substr(start, slash - start);
    if (!part.empty()) {
      // Only folders below the share's mount point.
      if (part == "." || part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
      *path /= part;
    }
    start = slash + 1;
  }
  return path;
}

}  // namespace

std::string percent_decode_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it; otherwise it is copied as written.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  // If the decoded bytes are not valid UTF-8, the whole text comes back undecoded, never partly
  // decoded.
  if (!base::is_valid_utf8(out)) return std::string(text);
  return out;
}

ShareLocations ShareLocations::current() {
  ShareLocations shares;
  // An unset or empty XDG_RUNTIME_DIR leaves gvfs empty, so shares are then found only through the
  // mount table.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    shares.gvfs = fs::path(runtime) / "gvfs";
  }
  return shares;
}

std::optional<fs::path> access_root_to_local_path(std::string_view text, const ShareLocations& shares) {
  const std::size_t marker = text.find("://");
  // Text without "://" is used as a path as it stands, without percent-decoding.
  if (marker == std::string_view::npos) return fs::path(std::string(text));
  const std::string scheme = base::ascii_lower(text.substr(0, marker));
  std::string_view rest = text.substr(marker + 3);
  if (scheme == "file") {
    if (rest.starts_with("localhost")) rest.remove_prefix(9);
    return fs::path(percent_decode_text(rest));
  }
  if (scheme == "smb" || scheme == "cifs") return share_path(rest, shares);
  // Any other scheme has no local path.
  return std::nullopt;
}

}  // namespace morvane::desktop
