#include "morvane/agent/disposal/disposal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "morvane/base/files/file_util.h"
#include "morvane/base/files/rename.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/catalog/volumes/mountinfo.h"

namespace morvane::agent {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxCandidates = 9999;

AgentError io_error(int err) { return AgentError::io(err); }

// Paths become text for answers and messages; bytes that are not UTF-8
// become U+FFFD.
std::string lossy(const fs::path& p) { return base::utf8_lossy(p.native()); }

AgentError already_exists(const fs::path& to_path) { return AgentError::io(EEXIST, lossy(to_path) + " already exists"); }

// A folder named by a full path the user chose (links on the way are theirs
// to make), created with its parents, opened for fsync and the *at calls.
AgentResult<base::UniqueFd> open_folder(const fs::path& folder, bool create) {
  if (create) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error(ec.value()));
  }
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  return base::UniqueFd(fd);
}

// `name` inside a held folder, made with `mode` when missing. A link there is
// refused (ELOOP or ENOTDIR), so nothing planted can redirect a move.
AgentResult<base::UniqueFd> open_subfolder(int parent, const std::string& name, bool create, mode_t mode) {
  if (create && ::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(io_error(errno));
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  return base::UniqueFd(fd);
}

// The folder `relative` below a held one, component by component.
AgentResult<base::UniqueFd> open_folder_below(int base_fd, const fs::path& relative) {
  int fd = ::fcntl(base_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error(errno));
  base::UniqueFd current(fd);
  for (const fs::path& part : relative) {
    auto next = open_subfolder(current.get(), part.native(), true, 0777);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

// The source's folder, readable, for the fsync after it loses the name.
void sync_source_folder(int o_path_dir) {
  int fd = ::openat(o_path_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  base::UniqueFd dir(fd);
  ::fsync(dir.get());
}

bool entry_exists(int dir, const std::string& leaf) {
  struct stat st {};
  return ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The name must still hold the file that was resolved (or copied): a file
// renamed over it since is never moved or deleted in its stead.
AgentResult<void> check_same_file(int dir, const std::string& leaf, const struct stat& expected) {
  struct stat now {};
  if (::fstatat(dir, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_error(errno));
  if (now.st_dev != expected.st_dev || now.st_ino != expected.st_ino)
    return std::unexpected(AgentError::other("the file was replaced since it was checked; it was left where it is"));
  return {};
}

AgentResult<void> copy_across(const catalog::ResolvedFile& from, int to_dir, const std::string& leaf,
                              const fs::path& to_path) {
  const std::string partial = leaf + ".morvane-partial";
  auto fail = [&](AgentError error) -> AgentResult<void> {
    ::unlinkat(to_dir, partial.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  auto source = from.open_for_reading();
  if (!source) return fail(AgentError::from_catalog(source.error()));
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return fail(io_error(errno));
  // A setuid or setgid bit is not carried to a copy made by the agent.
  const mode_t mode = st.st_mode & 0777;
  // Exclusive: a leftover of an interrupted attempt fails this attempt and
  // is removed by it. Its source was never deleted (that happens only once
  // the final name is durable), so the leftover is never the only copy.
  int out_fd = ::openat(to_dir, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out_fd < 0) return fail(io_error(errno));
  base::UniqueFd out(out_fd);
  int flags = ::fcntl(source->get(), F_GETFL);
  if (flags >= 0) ::fcntl(source->get(), F_SETFL, flags & ~O_NONBLOCK);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(source->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(errno));
    if (n == 0) break;
    if (auto w = base::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w)
      return fail(io_error(w.error()));
  }
  if (::fchmod(out.get(), mode) != 0) return fail(io_error(errno));
  if (::fsync(out.get()) != 0) return fail(io_error(errno));
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(io_error(errno));
  // The copy is judged through its own descriptor, not by the partial name,
  // which a disposal of the same file running beside could have reused.
  struct stat copied {};
  if (::fstat(out.get(), &copied) != 0) return fail(io_error(errno));
  if (copied.st_size != st.st_size) return fail(AgentError::other("the copy is incomplete"));
  if (auto r = base::rename_no_replace_at(to_dir, partial.c_str(), to_dir, leaf.c_str()); !r)
    return fail(r.error() == EEXIST ? already_exists(to_path) : io_error(r.error()));
  // Only our own complete copy under the new name lets the source go; what
  // else arrived there is left alone, and so is the source.
  struct stat landed {};
  if (::fstatat(to_dir, leaf.c_str(), &landed, AT_SYMLINK_NOFOLLOW) != 0 || landed.st_dev != copied.st_dev ||
      landed.st_ino != copied.st_ino) {
    return std::unexpected(AgentError::other("the copy was disturbed by another disposal; the file was left where it is"));
  }
  if (::close(out.release()) != 0) {
    int err = errno;
    ::unlinkat(to_dir, leaf.c_str(), 0);
    return std::unexpected(io_error(err));
  }
  // The new name must survive a power loss before the only other copy goes.
  if (::fsync(to_dir) != 0) {
    int err = errno;
    ::unlinkat(to_dir, leaf.c_str(), 0);
    return std::unexpected(io_error(err));
  }
  auto drop_copy = [&](AgentError error) -> AgentResult<void> {
    ::unlinkat(to_dir, leaf.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  if (auto same = check_same_file(from.directory_fd(), from.leaf_name(), st); !same) return drop_copy(same.error());
  source->reset();
  if (::unlinkat(from.directory_fd(), from.leaf_name().c_str(), 0) != 0) return drop_copy(io_error(errno));
  sync_source_folder(from.directory_fd());
  return {};
}

std::string split_stem(std::string_view name, std::string_view& ext, bool& has_ext) {
  auto dot = name.rfind('.');
  has_ext = dot != std::string_view::npos && dot != 0;
  if (!has_ext) return std::string(name);
  ext = name.substr(dot + 1);
  return std::string(name.substr(0, dot));
}

// A Bin or Trash folder held open, and what its sidecars record as a file's
// former place.
struct TrashFolder {
  base::UniqueFd dir;
  fs::path path;
  std::string recorded_path;  // absolute, or relative to the top directory in a volume's trash
  mode_t folder_mode = 0777;  // for files/ and info/ (the umask applies)
};

// A per-user trash folder below a top directory: a real folder on the file's
// volume, owned by us and writable by nobody else; made 0700 when missing.
// Anything else (a planted link or someone else's folder) would receive the
// user's files, so it is refused.
std::optional<base::UniqueFd> user_trash_folder(int parent, const std::string& name, dev_t device) {
  auto fd = open_subfolder(parent, name, true, 0700);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 || st.st_dev != device) return std::nullopt;
  return std::move(*fd);
}

// Where the resolved file really lies: its folder as the kernel names it, so
// a published root reached through a link still finds its own mount.
fs::path real_path_of(const catalog::ResolvedFile& file) {
  const std::string link = "/proc/self/fd/" + std::to_string(file.directory_fd());
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size() || target[0] != '/') return file.path();
  target.resize(static_cast<std::size_t>(n));
  return fs::path(target) / file.leaf_name();
}

// The trash of the file's own volume: $topdir/.Trash/$uid when $topdir/.Trash
// is a real sticky folder, else $topdir/.Trash-$uid.
std::optional<TrashFolder> top_directory_trash(const catalog::ResolvedFile& file) {
  auto table = base::read_file("/proc/self/mountinfo");
  if (!table) return std::nullopt;
  const auto mounts = catalog::parse_mountinfo(*table);
  const fs::path real = real_path_of(file);
  const dev_t device = file.metadata().st_dev;
  auto mount = catalog::find_mount_for_path(mounts, real, std::pair{major(device), minor(device)});
  if (!mount) return std::nullopt;
  const fs::path top(mount->mount_point);
  const fs::path relative = real.lexically_relative(top);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  int top_fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) return std::nullopt;
  base::UniqueFd top_dir(top_fd);
  struct stat top_st {};
  if (::fstat(top_dir.get(), &top_st) != 0 || top_st.st_dev != device) return std::nullopt;
  const std::string uid = std::to_string(::geteuid());
  if (auto shared = open_subfolder(top_dir.get(), ".Trash", false, 0)) {
    struct stat shared_st {};
    if (::fstat(shared->get(), &shared_st) == 0 && (shared_st.st_mode & S_ISVTX) != 0) {
      if (auto mine = user_trash_folder(shared->get(), uid, device))
        return TrashFolder{std::move(*mine), top / ".Trash" / uid, relative.native(), 0700};
    }
  }
  const std::string own = ".Trash-" + uid;
  if (auto mine = user_trash_folder(top_dir.get(), own, device))
    return TrashFolder{std::move(*mine), top / own, relative.native(), 0700};
  return std::nullopt;
}

// The account's Trash, made 0700 when missing; a file on its volume goes
// there, a file elsewhere to its own volume's trash when one can be used,
// else across volumes into this one.
AgentResult<TrashFolder> trash_for(const fs::path& home_trash, const catalog::ResolvedFile& file) {
  std::error_code ec;
  fs::create_directories(home_trash.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  if (::mkdir(home_trash.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error(errno));
  auto home = open_folder(home_trash, false);
  if (!home) return std::unexpected(home.error());
  struct stat st {};
  if (::fstat(home->get(), &st) != 0) return std::unexpected(io_error(errno));
  if (st.st_dev != file.metadata().st_dev) {
    if (auto top = top_directory_trash(file)) return std::move(*top);
  }
  return TrashFolder{std::move(*home), home_trash, file.path().native(), 0700};
}

AgentResult<std::string> move_into_trash_folder(const TrashFolder& bin, const catalog::ResolvedFile& file) {
  auto files_dir = open_subfolder(bin.dir.get(), "files", true, bin.folder_mode);
  if (!files_dir) return std::unexpected(files_dir.error());
  auto info_dir = open_subfolder(bin.dir.get(), "info", true, bin.folder_mode);
  if (!info_dir) return std::unexpected(info_dir.error());
  const std::string& name = file.leaf_name();
  if (name.empty()) return std::unexpected(AgentError::other("the file has no name"));
  std::string chosen;
  base::UniqueFd sidecar;
  for (int n = 1; n <= kMaxCandidates; ++n) {
    std::string candidate = bin_candidate_name(name, n);
    const std::string info_name = candidate + ".trashinfo";
    // Exclusive creation reserves the name against a disposal running beside.
    int fd = ::openat(info_dir->get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(io_error(errno));
    }
    if (entry_exists(files_dir->get(), candidate)) {
      ::close(fd);
      ::unlinkat(info_dir->get(), info_name.c_str(), 0);
      continue;
    }
    sidecar = base::UniqueFd(fd);
    chosen = std::move(candidate);
    break;
  }
  if (chosen.empty()) return std::unexpected(AgentError::other("the Bin has too many files of this name"));
  const std::string info_name = chosen + ".trashinfo";
  auto drop_sidecar = [&](AgentError error) -> AgentResult<std::string> {
    ::unlinkat(info_dir->get(), info_name.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  const std::string text = "[Trash Info]\nPath=" + encode_trash_path(bin.recorded_path) +
                           "\nDeletionDate=" + trash_deletion_date(catalog::unix_time_secs()) + "\n";
  if (auto w = base::write_all(sidecar.get(), text); !w) return drop_sidecar(io_error(w.error()));
  // The sidecar and its name are on the disk before the file arrives.
  if (::fsync(sidecar.get()) != 0 || ::fsync(info_dir->get()) != 0) return drop_sidecar(io_error(errno));
  if (::close(sidecar.release()) != 0) return drop_sidecar(io_error(errno));
  const fs::path to_path = bin.path / "files" / chosen;
  if (auto moved = move_or_copy_file(file, files_dir->get(), chosen, to_path); !moved)
    return drop_sidecar(moved.error());
  return lossy(to_path);
}

void append_staging_log(int stage_dir, const fs::path& from, std::uint64_t size, const fs::path& to) {
  nlohmann::ordered_json line;
  line["from"] = lossy(from);
  line["size"] = size;
  line["stagedAt"] = catalog::unix_time_secs();
  line["to"] = lossy(to);
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::openat(stage_dir, "morvane-staging-log.jsonl", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  if (fd < 0) return;  // the file is staged either way
  base::UniqueFd log(fd);
  (void)base::write_all(log.get(), text);
}

AgentResult<std::string> stage_file(const fs::path& stage, const catalog::ResolvedFile& file) {
  const fs::path relative = staged_relative_path(file.path());
  const std::string name = relative.filename().native();
  if (name.empty()) return std::unexpected(AgentError::other("the file has no name"));
  auto stage_dir = open_folder(stage, true);
  if (!stage_dir) return std::unexpected(stage_dir.error());
  // The mirrored folders are walked without following links: one planted in
  // the stage folder cannot send the file elsewhere.
  auto dir = open_folder_below(stage_dir->get(), relative.parent_path());
  if (!dir) return std::unexpected(dir.error());
  const fs::path parent = stage / relative.parent_path();
  std::string chosen;
  for (int n = 1; n <= kMaxCandidates && chosen.empty(); ++n) {
    std::string candidate = stage_candidate_name(name, n);
    if (!entry_exists(dir->get(), candidate)) chosen = std::move(candidate);
  }
  if (chosen.empty()) return std::unexpected(AgentError::other("the stage folder has too many files of this name"));
  const fs::path to_path = parent / chosen;
  if (auto moved = move_or_copy_file(file, dir->get(), chosen, to_path); !moved) return std::unexpected(moved.error());
  append_staging_log(stage_dir->get(), file.path(), file.size(), to_path);
  return lossy(to_path);
}

}  // namespace

AgentResult<void> move_or_copy_file(const catalog::ResolvedFile& from, int to_dir, const std::string& leaf,
                                    const fs::path& to_path) {
  if (entry_exists(to_dir, leaf)) return std::unexpected(already_exists(to_path));
  if (auto same = check_same_file(from.directory_fd(), from.leaf_name(), from.metadata()); !same) return same;
  auto renamed = base::rename_no_replace_at(from.directory_fd(), from.leaf_name().c_str(), to_dir, leaf.c_str());
  if (renamed) {
    // A rename within a volume keeps the file under one of its two names
    // whatever happens, so the syncs are only for promptness.
    ::fsync(to_dir);
    sync_source_folder(from.directory_fd());
    return {};
  }
  if (renamed.error() == EEXIST) return std::unexpected(already_exists(to_path));
  if (renamed.error() != EXDEV) return std::unexpected(io_error(renamed.error()));
  return copy_across(from, to_dir, leaf, to_path);
}

AgentResult<std::string> remove_file_to_bin(const DisposalTarget& target, const catalog::ResolvedFile& file) {
  switch (target.kind) {
    case DisposalTarget::Kind::Delete: {
      if (auto same = check_same_file(file.directory_fd(), file.leaf_name(), file.metadata()); !same)
        return std::unexpected(same.error());
      if (::unlinkat(file.directory_fd(), file.leaf_name().c_str(), 0) != 0) return std::unexpected(io_error(errno));
      return std::string();
    }
    case DisposalTarget::Kind::BinFolder: {
      auto folder = open_folder(target.folder, true);
      if (!folder) return std::unexpected(folder.error());
      return move_into_trash_folder(TrashFolder{std::move(*folder), target.folder, file.path().native()}, file);
    }
    case DisposalTarget::Kind::DesktopTrash: {
      auto trash = trash_for(target.folder, file);
      if (!trash) return std::unexpected(trash.error());
      return move_into_trash_folder(*trash, file);
    }
    case DisposalTarget::Kind::StageFolder:
      return stage_file(target.folder, file);
  }
  return std::unexpected(AgentError::other("unknown disposal target"));
}

std::string encode_trash_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '/' || c == '_' || c == '~';
    if (plain) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string trash_deletion_date(std::int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm {};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

namespace {

// n = 1 is the name itself; the Bin writes stem.n.ext, the stage stem (n).ext.
std::string numbered_name(std::string_view name, int n, bool bin_style) {
  if (n == 1) return std::string(name);
  std::string_view ext;
  bool has_ext = false;
  std::string stem = split_stem(name, ext, has_ext);
  std::string numbered = bin_style ? fmt::format("{}.{}", stem, n) : fmt::format("{} ({})", stem, n);
  return has_ext ? numbered + "." + std::string(ext) : numbered;
}

}  // namespace

std::string bin_candidate_name(std::string_view name, int n) { return numbered_name(name, n, true); }

std::string stage_candidate_name(std::string_view name, int n) { return numbered_name(name, n, false); }

fs::path staged_relative_path(const fs::path& full_path) {
  fs::path out;
  for (const fs::path& part : full_path) {
    const std::string text = part.string();
    if (text == "/" || text == "." || text.empty()) continue;
    out /= text == ".." ? fs::path("_") : part;
  }
  return out;
}

}  // namespace morvane::agent
