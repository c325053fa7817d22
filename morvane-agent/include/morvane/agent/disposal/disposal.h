// Taking one catalogued file out of its published folder: deleting it,
// moving it into a Bin folder laid out like a desktop Trash (restorable by a
// file manager), or staging it beneath its full path in the stage folder.
//
// Every move refuses to replace an existing name, and a file is deleted from
// its old place only after its new name is durable on the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/catalog/verification/file_verification.h"

namespace morvane::agent {

struct DisposalTarget {
  enum class Kind {
    Delete,
    BinFolder,     // a chosen Bin folder: always receives the file
    DesktopTrash,  // the account's Trash: a file on another volume goes to that
                   // volume's trash folder when one can be used
    StageFolder,
  };
  Kind kind = Kind::Delete;
  std::filesystem::path folder;  // the Bin, Trash or stage folder
};

// The success text: empty for Delete, else the full path the file now has.
// A vanished file gives an Io error with ENOENT, an existing destination one
// with EEXIST and "<path> already exists".
AgentResult<std::string> remove_file_to_bin(const DisposalTarget& target, const catalog::ResolvedFile& file);

// Moves the resolved file to `leaf` inside the folder open (O_RDONLY, for
// its fsync) as `to_dir`; `to_path` is its full path, for messages. Within a
// volume one no-replace rename; across volumes a copy through
// "<leaf>.morvane-partial" that keeps the permission bits (without
// setuid/setgid) and modification time, made durable with its folder before
// the source is deleted. A file renamed over the source's name since it was
// resolved is neither moved nor deleted.
AgentResult<void> move_or_copy_file(const catalog::ResolvedFile& from, int to_dir, const std::string& leaf,
                                    const std::filesystem::path& to_path);

// Bytes other than ASCII letters, digits and - . / _ ~ as %XX.
std::string encode_trash_path(std::string_view path);
// YYYY-MM-DDThh:mm:ss in UTC.
std::string trash_deletion_date(std::int64_t unix_secs);
// "a.jpg" n=2: Bin "a.2.jpg", stage "a (2).jpg"; n=1 is the name itself.
std::string bin_candidate_name(std::string_view name, int n);
std::string stage_candidate_name(std::string_view name, int n);
// "/home/a/x.jpg" -> "home/a/x.jpg"; ".." becomes "_", "." and the root vanish.
std::filesystem::path staged_relative_path(const std::filesystem::path& full_path);

}  // namespace morvane::agent
