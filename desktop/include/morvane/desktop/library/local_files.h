// Catalogued files on this computer: the catalogue names a file by its
// folder and a "/"-separated relative path; before the desktop touches such
// a file itself it turns the pair into a local path that provably lies
// inside the folder (join_inside_folder, resolve_local_file, both the
// catalogue's own: only "/" separates, empty, ".", ".." and NUL parts and
// any link on the way are refused). A remote folder's root written as a URL
// is turned into a local path where one exists (access_root_to_local_path).
// Plain functions on paths and texts; none touches a database.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/catalog/verification/file_verification.h"

namespace morvane::desktop {

using catalog::join_inside_folder;

// The file inside the folder with its own metadata (links not followed), or
// a failure with its check state: offline (the folder is not a reachable
// directory), missing, or unreadable (a refused path, a link on the way, not
// a regular file, any other file-system error).
inline std::expected<catalog::ResolvedFile, catalog::FileCheckOutcome> resolve_local_file(
    const std::filesystem::path& folder, std::string_view rel_path) {
  return catalog::resolve_file_path(folder, rel_path);
}

// Decodes "%XX" escapes (hex digits of either case); any other "%" stays.
// When the decoded bytes are not valid UTF-8 the text comes back undecoded.
std::string percent_decode_text(std::string_view text);

// Where the mounted shares are found; tests hand in fixtures.
struct ShareLocations {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  // The user's GVfs mounts ($XDG_RUNTIME_DIR/gvfs); none when unset.
  std::optional<std::filesystem::path> gvfs;

  // The running process's: its mount table and $XDG_RUNTIME_DIR/gvfs.
  static ShareLocations current();
};

// A text without "://" is a path already and comes back unchanged.
// "file://" gives its decoded path ("localhost" right after "://" dropped).
// "smb://" and "cifs://" ([user@]host[:port]/share[/folders]) give the
// mount point of that share (a mount whose source is //host/share, host
// compared without case, or the GVfs folder of the share) with the decoded
// folders below it. Anything else, a share that is not mounted here, or a
// folder part that is ".", ".." or holds NUL, gives nothing.
std::optional<std::filesystem::path> access_root_to_local_path(std::string_view text,
                                                               const ShareLocations& shares = ShareLocations::current());

}  // namespace morvane::desktop
