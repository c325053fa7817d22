/*
 * Finds the local agent's management console address and opens it through a redirect page.
 * management_console_url reads the "url" string from a JSON file in the agent data folder and
 * gives nullopt on any problem. open_management_console accepts only addresses with the console
 * prefix. It writes a page that redirects to the escaped address into a 0700 folder under the
 * desktop data folder, with the file at mode 0600. The default handler then opens that page rather
 * than the address itself.
 */
#include "morvane/desktop/local_agent/management_console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "morvane/base/files/file_util.h"
#include "morvane/base/json/json_reader.h"
#include "morvane/base/text/utf8.h"
#include "morvane/desktop/local_agent/agent_program.h"
#include "morvane/desktop/opener/opener.h"

namespace morvane::desktop {

namespace {

// The address as an HTML attribute value.
std::string attribute_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      // The five characters that are special in HTML are escaped so the address cannot close the
      // quoted attribute. For example, "?a=1&b=2" becomes "?a=1&amp;b=2", which the browser reads
      // back as the original.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The private folder of the redirect page: made 0700, or when it exists,
// only taken as the user's own real folder and brought back to 0700.
std::expected<void, std::string> private_folder(const std::filesystem::path& folder) {
  // A new folder gets 0700; the umask can only remove bits from that.
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) {
    return std::unexpected(fmt::format("could not create {}: {}", folder.string(), base::errno_text(errno)));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path is seen as a link and refused
  // below.
  if (::lstat(folder.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("could not examine {}: {}", folder.string(), base::errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} is not a private folder of this user", folder.string()));
  }
  // chmod runs only when the permission bits differ from 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("could not protect {}: {}", folder.string(), base::errno_text(errno)));
  }
  return {};
}

}  // namespace

std::optional<std::string> management_console_url(const std::filesystem::path& agent_data_dir) {
  const auto path = agent_data_dir / kManagementUiFile;
  // Only a regular file is read: a FIFO would hold the command thread.
  std::error_code error;
  // symlink_status does not follow links, so a link is refused. The error_code form makes a
  // missing file return false instead of throwing.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) return std::nullopt;
  const auto text = base::read_file(path);
  // A file that cannot be read, or is not valid UTF-8, gives no address.
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  // If a key repeats, the last value is used.
  const auto value = base::read_json_as<nlohmann::json>(*text, {.repeated_keys = base::RepeatedKeys::last_wins});
  if (!value || !value->is_object()) return std::nullopt;
  const auto url = value->find("url");
  if (url == value->end() || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

std::optional<std::string> management_console_url() { return management_console_url(local_agent_data_dir()); }

std::string address_without_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

bool is_console_address(std::string_view url) {
  return url.size() >= kConsoleAddressPrefix.size() && url.starts_with(kConsoleAddressPrefix);
}

std::expected<std::filesystem::path, std::string> write_console_redirect(const std::filesystem::path& desktop_data_dir,
                                                                         std::string_view url) {
  const auto folder = desktop_data_dir / kConsoleLinkFolder;
  if (auto made = private_folder(folder); !made) return std::unexpected(std::move(made.error()));
  const std::string target = attribute_text(url);
  const std::string page = fmt::format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0; url={0}\">\n"
      "<title>Morvane agent console</title></head>\n"
      "<body><p><a href=\"{0}\">Open the management console of the agent on this computer</a></p></body></html>\n",
      target);
  const auto file = folder / kConsoleLinkFile;
  // With mode 0600 only this user can read the page, which holds the full address including its
  // query.
  if (auto written = base::atomic_write_file(file, page, 0600); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return file;
}

std::expected<void, std::string> open_management_console(const std::optional<std::string>& url,
                                                         const std::filesystem::path& desktop_data_dir) {
  // The address is checked before any folder or file is written.
  if (!url || !is_console_address(*url)) return std::unexpected(std::string(kConsoleNotPublishedText));
  auto page = write_console_redirect(desktop_data_dir, *url);
  if (!page) return std::unexpected(std::move(page.error()));
  return open_with_default_handler(page->string());
}

}  // namespace morvane::desktop
