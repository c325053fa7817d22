#include "morvane/agent/disposal/disposal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "morvane/base/files/rename.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/catalog/database/catalog_clock.h"
#include "morvane/catalog/volumes/mountinfo.h"

namespace morvane::agent {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxCandidates = 9999;

AgentError io_error(int err) { return AgentError::io(err); }

AgentError from_catalog_error(const catalog::CatalogError& error) { return AgentError::from_catalog(error); }

// A folder opened for fsync and for the *at calls, created with its parents.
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

AgentResult<void> sync_fd(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(io_error(errno));
  return {};
}

// The source's folder, readable, for the fsync after it loses the name.
AgentResult<base::UniqueFd> reopen_directory(int o_path_dir) {
  int fd = ::openat(o_path_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno));
  return base::UniqueFd(fd);
}

bool entry_exists(int dir, const std::string& leaf) {
  struct stat st {};
  return ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

AgentResult<void> copy_across(const catalog::ResolvedFile& from, int to_dir, const std::string& leaf,
                              const fs::path& to_path) {
  const std::string partial = leaf + ".morvane-partial";
  auto fail = [&](AgentError error) -> AgentResult<void> {
    ::unlinkat(to_dir, partial.c_str(), 0);
    return std::unexpected(std::move(error));
  };
  auto source = from.open_for_reading();
  if (!source) return fail(from_catalog_error(source.error()));
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return fail(io_error(errno));
  // A setuid or setgid bit is not carried to a copy made by the agent.
  const mode_t mode = st.st_mode & 0777;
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
  out.reset();
  struct stat copied {};
  if (::fstatat(to_dir, partial.c_str(), &copied, AT_SYMLINK_NOFOLLOW) != 0) return fail(io_error(errno));
  if (copied.st_size != st.st_size) return fail(AgentError::other("the copy is incomplete"));
  if (auto r = base::rename_no_replace_at(to_dir, partial.c_str(), to_dir, leaf.c_str()); !r) {
    if (r.error() == EEXIST) return fail(AgentError::io(EEXIST, to_path.string() + " already exists"));
    return fail(io_error(r.error()));
  }
  // The new name must survive a power loss before the only other copy goes.
  if (auto s = sync_fd(to_dir); !s) {
    ::unlinkat(to_dir, leaf.c_str(), 0);
    return s;
  }
  source->reset();
  if (::unlinkat(from.directory_fd(), from.leaf_name().c_str(), 0) != 0) {
    int err = errno;
    ::unlinkat(to_dir, leaf.c_str(), 0);
    return std::unexpected(io_error(err));
  }
  if (auto dir = reopen_directory(from.directory_fd())) ::fsync(dir->get());
  return {};
}

std::string split_stem(std::string_view name, std::string_view& ext, bool& has_ext) {
  auto dot = name.rfind('.');
  has_ext = dot != std::string_view::npos && dot != 0;
  if (!has_ext) return std::string(name);
  ext = name.substr(dot + 1);
  return std::string(name.substr(0, dot));
}

std::string lossy(const fs::path& p) { return p.string(); }

// Where the Trash puts a file and what its sidecar's Path says.
struct TrashPlace {
  fs::path folder;            // holds files/ and info/
  std::string recorded_path;  // absolute in the home trash, else relative to the top directory
};

// A per-user trash folder of a top directory: created 0700 when missing,
// else used only when it is a real folder of ours that nobody else can write.
bool usable_user_trash(const fs::path& folder, bool create) {
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

std::optional<fs::path> top_directory_of(const fs::path& file_path, dev_t device) {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  auto mounts = catalog::parse_mountinfo(text.str());
  auto mount = catalog::find_mount_for_path(mounts, file_path, std::pair{major(device), minor(device)});
  if (!mount) return std::nullopt;
  return fs::path(mount->mount_point);
}

TrashPlace trash_place_for(const fs::path& home_trash, const catalog::ResolvedFile& file) {
  TrashPlace home{home_trash, file.path().string()};
  std::error_code ec;
  fs::create_directories(home_trash, ec);
  struct stat trash_st {};
  if (::stat(home_trash.c_str(), &trash_st) == 0 && trash_st.st_dev == file.metadata().st_dev) return home;
  auto top = top_directory_of(file.path(), file.metadata().st_dev);
  if (!top) return home;
  const std::string uid = std::to_string(::geteuid());
  const fs::path relative = file.path().lexically_relative(*top);
  if (relative.empty() || *relative.begin() == "..") return home;
  struct stat shared {};
  const fs::path shared_trash = *top / ".Trash";
  if (::lstat(shared_trash.c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX)) {
    if (usable_user_trash(shared_trash / uid, true)) return {shared_trash / uid, relative.string()};
  }
  const fs::path own = *top / (".Trash-" + uid);
  if (usable_user_trash(own, true)) return {own, relative.string()};
  return home;
}

AgentResult<std::string> move_into_trash_folder(const fs::path& bin, const std::string& recorded_path,
                                                const catalog::ResolvedFile& file) {
  auto files_dir = open_folder(bin / "files", true);
  if (!files_dir) return std::unexpected(files_dir.error());
  auto info_dir = open_folder(bin / "info", true);
  if (!info_dir) return std::unexpected(info_dir.error());
  const std::string& name = file.leaf_name();
  if (name.empty()) return std::unexpected(AgentError::other("the file has no name"));
  std::string chosen;
  base::UniqueFd sidecar;
  for (int n = 1; n <= kMaxCandidates; ++n) {
    std::string candidate = bin_candidate_name(name, n);
    const std::string info_name = candidate + ".trashinfo";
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
  auto drop_sidecar = [&] { ::unlinkat(info_dir->get(), info_name.c_str(), 0); };
  const std::string text = "[Trash Info]\nPath=" + encode_trash_path(recorded_path) +
                           "\nDeletionDate=" + trash_deletion_date(catalog::unix_time_secs()) + "\n";
  if (auto w = base::write_all(sidecar.get(), text); !w) {
    drop_sidecar();
    return std::unexpected(io_error(w.error()));
  }
  // The sidecar and its name are on the disk before the file arrives.
  if (::fsync(sidecar.get()) != 0 || ::fsync(info_dir->get()) != 0) {
    int err = errno;
    drop_sidecar();
    return std::unexpected(io_error(err));
  }
  sidecar.reset();
  const fs::path to_path = bin / "files" / chosen;
  if (auto moved = move_or_copy_file(file, files_dir->get(), chosen, to_path); !moved) {
    drop_sidecar();
    return std::unexpected(moved.error());
  }
  return lossy(to_path);
}

void append_staging_log(const fs::path& stage, const fs::path& from, std::uint64_t size, const fs::path& to) {
  nlohmann::ordered_json line;
  line["from"] = lossy(from);
  line["size"] = size;
  line["stagedAt"] = catalog::unix_time_secs();
  line["to"] = lossy(to);
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open((stage / "morvane-staging-log.jsonl").c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;  // the file is staged either way
  base::UniqueFd log(fd);
  (void)base::write_all(log.get(), text);
}

AgentResult<std::string> stage_file(const fs::path& stage, const catalog::ResolvedFile& file) {
  const fs::path target = stage / staged_relative_path(file.path());
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  if (parent.empty() || name.empty()) return std::unexpected(AgentError::other("the file has no name"));
  auto dir = open_folder(parent, true);
  if (!dir) return std::unexpected(dir.error());
  std::string chosen;
  for (int n = 1; n <= kMaxCandidates && chosen.empty(); ++n) {
    std::string candidate = stage_candidate_name(name, n);
    if (!entry_exists(dir->get(), candidate)) chosen = std::move(candidate);
  }
  if (chosen.empty()) return std::unexpected(AgentError::other("the stage folder has too many files of this name"));
  const fs::path to_path = parent / chosen;
  if (auto moved = move_or_copy_file(file, dir->get(), chosen, to_path); !moved) return std::unexpected(moved.error());
  append_staging_log(stage, file.path(), file.size(), to_path);
  return lossy(to_path);
}

}  // namespace

AgentResult<void> move_or_copy_file(const catalog::ResolvedFile& from, int to_dir, const std::string& leaf,
                                    const fs::path& to_path) {
  if (entry_exists(to_dir, leaf)) return std::unexpected(AgentError::io(EEXIST, to_path.string() + " already exists"));
  auto renamed = base::rename_no_replace_at(from.directory_fd(), from.leaf_name().c_str(), to_dir, leaf.c_str());
  if (renamed) {
    if (auto s = sync_fd(to_dir); !s) return s;
    if (auto dir = reopen_directory(from.directory_fd())) ::fsync(dir->get());
    return {};
  }
  if (renamed.error() == EEXIST) return std::unexpected(AgentError::io(EEXIST, to_path.string() + " already exists"));
  if (renamed.error() != EXDEV) return std::unexpected(io_error(renamed.error()));
  return copy_across(from, to_dir, leaf, to_path);
}

AgentResult<std::string> remove_file_to_bin(const DisposalTarget& target, const catalog::ResolvedFile& file) {
  switch (target.kind) {
    case DisposalTarget::Kind::Delete:
      if (::unlinkat(file.directory_fd(), file.leaf_name().c_str(), 0) != 0) return std::unexpected(io_error(errno));
      return std::string();
    case DisposalTarget::Kind::BinFolder:
      return move_into_trash_folder(target.folder, file.path().string(), file);
    case DisposalTarget::Kind::DesktopTrash: {
      TrashPlace place = trash_place_for(target.folder, file);
      return move_into_trash_folder(place.folder, place.recorded_path, file);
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
