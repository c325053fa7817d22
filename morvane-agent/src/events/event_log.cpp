// Writing, rotating and reading the event log.
//
// Invariants: every write runs under the folder's in-process lock and then
// the folder's cross-process file lock, each released on every path (RAII),
// so an exception in one write leaves nothing held and the next write goes
// on; nothing escapes log_event. No descriptor stays open between events.
#include "morvane/agent/events/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/text/utf8.h"

namespace morvane::agent {
namespace {

// This is the live file that appends go to. rotated_file names the copies agent.N.jsonl, with 1
// the newest copy and max_rotated the oldest.
constexpr std::string_view kCurrentFile = "agent.jsonl";
// The lock file exists only to give every process one shared file to take the fcntl lock on.
// Nothing is written into it here.
constexpr std::string_view kLockFile = "agent.jsonl.lock";
// is_secret_key matches these words case-insensitively as substrings, so keys such as "FilePath"
// or "csr_pem" are redacted too.
constexpr std::string_view kSecretWords[] = {"token", "secret",    "password", "certificate", "private_key",
                                             "pair_code", "csr", "metadata", "path"};

std::filesystem::path rotated_file(const std::filesystem::path& dir, std::size_t n) {
  return dir / fmt::format("agent.{}.jsonl", n);
}

// One lock per log folder in this process, whichever handle writes.
std::shared_ptr<std::mutex> folder_lock_for(const std::filesystem::path& dir) {
  static std::mutex registry_mutex;
  // Each normalised folder path maps to a weak pointer. A folder's mutex therefore lives only
  // while some handle holds it, and an open after every handle is gone gets a fresh mutex.
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  std::string key = dir.lexically_normal().string();
  // registry[key] inserts an empty entry when the key is absent. Locking that entry gives null, so
  // control falls through to make a new mutex.
  if (auto existing = registry[key].lock()) return existing;
  auto made = std::make_shared<std::mutex>();
  registry[key] = made;
  // Pruning after storing keeps folders that are no longer open from piling up. The new entry
  // survives because made still owns it.
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  return made;
}

// Holds the cross-process lock of a log folder while it lives. Without a
// lock file (a folder we cannot write into) the write goes on unlocked: the
// append itself will fail the same way.
class FolderFileLock {
 public:
  // O_NOFOLLOW refuses a symlink in place of the lock file, and mode 0600 keeps it to the owner.
  explicit FolderFileLock(const std::filesystem::path& dir)
      : fd_(::open((dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!fd_.valid()) return;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // A zeroed flock has l_len 0, which covers the whole file. F_OFD_SETLKW blocks until the lock
    // is granted, and the loop retries only when a signal breaks the wait. Any other failure lets
    // the write go on unlocked, as with a missing lock file.
    while (::fcntl(fd_.get(), F_OFD_SETLKW, &fl) != 0 && errno == EINTR) {
    }
  }

 private:
  base::UniqueFd fd_;  // closing the only descriptor drops the lock
};

bool make_log_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  // The parents are created with default permissions and the log folder itself with 0700. EEXIST
  // counts as success, so a folder made at the same moment by another thread or process is not a
  // failure.
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

void rotate(const std::filesystem::path& dir, std::size_t max_rotated) {
  std::error_code ignored;
  const auto current = dir / kCurrentFile;
  // With max_rotated 0 no copies are kept: the current file is deleted and the next append starts
  // a new one.
  if (max_rotated == 0) {
    std::filesystem::remove(current, ignored);
    return;
  }
  // The oldest copy is dropped first and the rest shift from the highest number down, so no rename
  // lands on a copy not yet moved. For max_rotated 3: remove agent.3, then agent.2 becomes
  // agent.3, agent.1 becomes agent.2, and the current file becomes agent.1. The loop stops at 2,
  // so n-1 never reaches 0. Errors are ignored.
  std::filesystem::remove(rotated_file(dir, max_rotated), ignored);
  for (std::size_t n = max_rotated; n >= 2; --n) {
    const auto from = rotated_file(dir, n - 1);
    if (std::filesystem::exists(from, ignored)) std::filesystem::rename(from, rotated_file(dir, n), ignored);
  }
  if (std::filesystem::exists(current, ignored)) std::filesystem::rename(current, rotated_file(dir, 1), ignored);
}

bool needs_rotation(const std::filesystem::path& current, std::uint64_t line_size, std::uint64_t max_bytes) {
  struct stat st {};
  // A missing or empty file never triggers rotation, so a single line larger than max_bytes still
  // goes into a fresh file instead of rotating on every event.
  if (::stat(current.c_str(), &st) != 0 || st.st_size <= 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t total =
      size > std::numeric_limits<std::uint64_t>::max() - line_size ? std::numeric_limits<std::uint64_t>::max()
                                                                    : size + line_size;
  return total > max_bytes;
}

void append_line(const std::filesystem::path& current, std::string_view line) {
  // O_APPEND puts each write at the current end even if another process has appended since. A
  // failed open or write drops the line silently.
  base::UniqueFd fd(::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.valid()) (void)base::write_all(fd.get(), line);
}

// Spaces are trimmed from both ends: "  {\"a\":1} \r" gives {"a":1}, and an all-space line gives
// an empty view.
std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::shared_ptr<EventLog> open_event_log(const std::filesystem::path& data_dir, const base::WallClock& clock,
                                         EventLogLimits limits) {
  auto dir = data_dir / "logs";
  // The lock is keyed on the absolute path, so handles opened through relative and absolute forms
  // of one folder share a mutex.
  auto lock = folder_lock_for(std::filesystem::absolute(dir));
  return std::make_shared<EventLog>(std::move(dir), std::move(lock), clock, limits);
}

bool is_secret_key(std::string_view key) {
  const std::string lower = base::ascii_lower(key);
  return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// Recurses through objects and arrays. The whole value under any secret-named key, even a nested
// object, becomes "[redacted]". Scalars pass through unchanged, and so do top-level values that
// are not objects or arrays.
nlohmann::json redact_fields(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      out[key] = is_secret_key(key) ? nlohmann::json("[redacted]") : redact_fields(member);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(redact_fields(element));
    return out;
  }
  return value;
}

void log_event(const EventLog& log, std::string_view level, std::string_view event, nlohmann::json fields) noexcept {
  try {
    // The in-process lock is taken before the file lock, and log_event always takes them in that
    // order. The line is also built while the in-process lock is held.
    std::lock_guard in_process(log.folder_lock());
    nlohmann::json line = nlohmann::json::object();
    line["timestamp_ms"] = static_cast<std::uint64_t>(base::unix_ms_of(log.clock()));
    line["level"] = level;
    line["event"] = event;
    line["pid"] = static_cast<std::uint64_t>(::getpid());
    line["fields"] = redact_fields(fields);
    std::string text;
    text.reserve(128);
    // Text that is not UTF-8 is written with U+FFFD rather than losing the
    // event; members come out sorted because the object is a sorted map.
    text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\n');

    const auto& dir = log.directory();
    // If the folder cannot be made, the event is dropped before the file lock is tried.
    if (!make_log_folder(dir)) return;
    FolderFileLock across_processes(dir);
    const auto current = dir / kCurrentFile;
    // The size check and the rotation both run under the file lock, so two processes cannot each
    // rotate for the same overflow. The check counts the new line, so rotation happens before the
    // file would pass max_bytes.
    if (needs_rotation(current, text.size(), log.limits().max_bytes)) rotate(dir, log.limits().max_rotated);
    append_line(current, text);
  } catch (...) {
    // One event is lost; the locks were released on the way out.
  }
}

std::vector<std::filesystem::path> log_files(const EventLog& log) {
  // Only the in-process lock is taken here; no cross-process lock is held while the list is built.
  std::lock_guard in_process(log.folder_lock());
  std::vector<std::filesystem::path> files;
  auto keep = [&](std::filesystem::path p) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) files.push_back(std::move(p));
  };
  keep(log.directory() / kCurrentFile);
  // The order is the current file, then agent.1 through agent.N, newest first. Absent numbers are
  // skipped.
  for (std::size_t n = 1; n <= log.limits().max_rotated; ++n) keep(rotated_file(log.directory(), n));
  return files;
}

// Lines come back newest first. Files arrive in log_files order and each file's lines are
// reversed, so a current file holding A,B and an agent.1 holding X,Y give B,A,Y,X.
std::vector<std::string> read_event_log_lines(const std::filesystem::path& data_dir) {
  std::vector<std::string> result;
  const auto log = open_event_log(data_dir);
  for (const auto& file : log_files(*log)) {
    auto text = base::read_file(file);
    // A file that cannot be read, or is not valid UTF-8, is skipped whole.
    if (!text || !base::is_valid_utf8(*text)) continue;
    std::vector<std::string> kept;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // The last line may have no newline; in that case npos consumes the rest of the text.
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      line = trim_ascii_space(line);
      // Only trimmed lines shaped like a JSON object are kept. Parsing waits for event_log_page.
      if (line.size() >= 2 && line.front() == '{' && line.back() == '}') kept.emplace_back(line);
    }
    result.insert(result.end(), std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
  }
  return result;
}

std::vector<nlohmann::json> event_log_page(std::span<const std::string> lines, std::size_t offset, std::size_t limit) {
  std::vector<nlohmann::json> page;
  if (offset >= lines.size()) return page;
  const std::size_t end = offset + std::min(limit, lines.size() - offset);
  for (std::size_t i = offset; i < end; ++i) {
    nlohmann::json parsed = nlohmann::json::parse(lines[i], nullptr, /*allow_exceptions=*/false);
    // An unparseable line is skipped but still uses up a slot of limit, so a page can be shorter
    // than limit.
    if (parsed.is_discarded()) continue;
    auto member = [&](const char* key) {
      return parsed.is_object() && parsed.contains(key) ? parsed[key] : nlohmann::json(nullptr);
    };
    nlohmann::json entry = nlohmann::json::object();
    // The page entry uses its own key names, with timestamp_ms becoming timestampMs. A missing
    // member becomes null, and pid is not carried over.
    entry["event"] = member("event");
    entry["fields"] = member("fields");
    entry["level"] = member("level");
    entry["timestampMs"] = member("timestamp_ms");
    page.push_back(std::move(entry));
  }
  return page;
}

}  // namespace morvane::agent
