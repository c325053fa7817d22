/*
 * Serves the bundled notices from the "licenses" folder under the resource directory. It reads the
 * components index, reads single licence texts, opens links that the index lists, and reveals the
 * folder. Every read goes through read_notice_file. Outside input is checked before any file is
 * read or any URL is opened: file names by plain_licence_name, links against the index and the
 * https scheme.
 */
#include "morvane/desktop/notices/notices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "morvane/base/files/file_util.h"
#include "morvane/base/files/unique_fd.h"
#include "morvane/base/json/json_reader.h"
#include "morvane/base/text/utf8.h"
#include "morvane/desktop/opener/opener.h"

namespace morvane::desktop {

namespace {

// Licence texts and the index are small; anything far larger is not ours.
constexpr std::size_t kMaxNoticeFile = 16u << 20;

// Reads `name` in `folder` without following a link at the last step and
// only when it is a regular file (a FIFO would block, a device never ends).
std::expected<std::string, std::string> read_notice_file(const std::filesystem::path& folder, std::string_view name) {
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(base::errno_text(errno));
  // The name is resolved inside the folder's descriptor. A name holding '/' would walk further,
  // which is why licence_text checks names first.
  base::UniqueFd fd(::openat(dir.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(base::errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", name));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The check comes after each append. A file of exactly 16 MiB passes, and a larger one is
    // refused once its first bytes past the limit are read.
    if (out.size() > kMaxNoticeFile) return std::unexpected(fmt::format("{} is too large to be a licence text", name));
  }
  return out;
}

// Rejects empty names and names with a leading dot, which covers hidden files, "." and "..". Also
// rejects any slash, backslash or colon, and any NUL, which would cut the C string short at
// openat.
bool plain_licence_name(std::string_view file) {
  return !file.empty() && file.front() != '.' && file.find_first_of("/\\:") == std::string_view::npos &&
         file.find('\0') == std::string_view::npos;
}

// True when url exactly equals the top-level "sourcesUrl" or the "url" of any object in the
// "components" array. Entries that are not objects, and fields that are not strings, are skipped.
bool listed_link(const nlohmann::ordered_json& components, std::string_view url) {
  if (!components.is_object()) return false;
  const auto sources = components.find("sourcesUrl");
  if (sources != components.end() && sources->is_string() && sources->get_ref<const std::string&>() == url) {
    return true;
  }
  const auto list = components.find("components");
  if (list == components.end() || !list->is_array()) return false;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    const auto link = item.find("url");
    if (link != item.end() && link->is_string() && link->get_ref<const std::string&>() == url) return true;
  }
  return false;
}

}  // namespace

// Uses the error_code overload, so an unreadable path gives nullopt instead of throwing.
std::optional<std::filesystem::path> licence_folder(const std::filesystem::path& resource_dir) {
  auto folder = resource_dir / "licenses";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

std::optional<nlohmann::ordered_json> load_components(const std::filesystem::path& resource_dir) {
  const auto folder = licence_folder(resource_dir);
  if (!folder) return std::nullopt;
  auto text = read_notice_file(*folder, "components.json");
  if (!text) return std::nullopt;
  // Nesting is capped at 128, and a repeated key keeps its last value. Any parse failure is
  // treated like a missing index.
  auto doc = base::read_json(*text, {.max_depth = 128, .repeated_keys = base::RepeatedKeys::last_wins});
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::expected<std::string, std::string> licence_text(const std::filesystem::path& resource_dir, std::string_view file) {
  if (!plain_licence_name(file)) return std::unexpected(fmt::format("not a licence file: {}", file));
  const auto folder = licence_folder(resource_dir);
  if (!folder) return std::unexpected(std::string(kNoLicenceFiles));
  auto text = read_notice_file(*folder, file);
  if (!text) return text;
  // Licence texts are handed on as text, so bytes that are not UTF-8 are refused rather than
  // passed along.
  if (!base::is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

std::expected<void, std::string> open_notice_link(const std::filesystem::path& resource_dir, std::string_view url) {
  const auto components = load_components(resource_dir);
  if (!components) return std::unexpected(std::string(kNoLicenceFiles));
  // Both tests must pass: a link listed in the index but using plain http is still refused.
  if (!listed_link(*components, url) || !url.starts_with("https://")) {
    return std::unexpected(fmt::format("not a link from the notices: {}", url));
  }
  return open_with_default_handler(url);
}

std::expected<void, std::string> reveal_licences(const std::filesystem::path& resource_dir) {
  const auto folder = licence_folder(resource_dir);
  if (!folder) return std::unexpected(std::string(kNoLicenceFiles));
  // Asks the file manager to show README.txt inside the folder. If the bus call fails, the
  // fallback opens the licence folder itself.
  return reveal_in_file_manager(*folder / "README.txt");
}

}  // namespace morvane::desktop
