// The loopback management console of the agent on this computer: the
// address the running agent publishes in `management-ui.json` (its console
// token in the query), and opening it in the user's browser.
//
// The token gives full control of the agent, so it never travels on a
// command line, which every local user can read: the browser is sent to a
// private redirect page (0600, in a 0700 folder of the desktop's own data
// folder) that leads on to the address, and only that page's path is handed
// to the opener.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::desktop {

inline constexpr std::string_view kManagementUiFile = "management-ui.json";
inline constexpr std::string_view kConsoleAddressPrefix = "http://127.0.0.1:";
inline constexpr std::string_view kConsoleNotPublishedText =
    "the agent on this computer has not published its management console: is it running?";
// The folder of the desktop's data folder that holds the redirect page.
inline constexpr std::string_view kConsoleLinkFolder = "console-link";
inline constexpr std::string_view kConsoleLinkFile = "management-console.html";

// The string member "url" of `management-ui.json` in `agent_data_dir`,
// unchanged. Nothing when the file is missing, unreadable, not a regular
// file, not UTF-8, not JSON, not an object, or its "url" is no string.
std::optional<std::string> management_console_url(const std::filesystem::path& agent_data_dir);
// The same in the per-user agent data folder (never the machine-wide one).
std::optional<std::string> management_console_url();

// What the page may see of an address: the text before its first "?", so
// the token stays out; the whole address when it has none.
std::string address_without_query(std::string_view url);

// Whether an address may be opened: at least 17 bytes beginning with
// "http://127.0.0.1:".
bool is_console_address(std::string_view url);

// Writes the redirect page for `url` into `desktop_data_dir`/console-link
// (made 0700 when missing; refused when it is a link or not the user's own
// folder) as a 0600 file, replaced whole. Answers the page's path.
std::expected<std::filesystem::path, std::string> write_console_redirect(const std::filesystem::path& desktop_data_dir,
                                                                         std::string_view url);

// Opens the console the agent published: refused with "the agent on this
// computer has not published its management console: is it running?"
// unless `url` is a console address; otherwise the redirect page is written
// and opened with the default handler, whose failure is the error.
std::expected<void, std::string> open_management_console(const std::optional<std::string>& url,
                                                         const std::filesystem::path& desktop_data_dir);

}  // namespace morvane::desktop
