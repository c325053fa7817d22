// Opening addresses and files with the desktop's default handler, and
// showing an item selected in the file manager. The handler is xdg-open
// (found on PATH); showing an item asks the session bus's FileManager1 and,
// when no file manager answers there, opens the item's folder instead.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::desktop {

// `target` is an absolute path or an address. xdg-open is waited for up to
// 5 seconds: a non-zero exit is the error, one still running has opened
// (it is left to finish on its own).
std::expected<void, std::string> open_with_default_handler(std::string_view target);

// Shows `item` (absolute) selected in its folder.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& item);

// The page's reveal: `path` made absolute against the current folder, then
// shown if something exists there ("cannot make an empty path absolute",
// "path doesn't exist", or the system's text).
std::expected<void, std::string> reveal_path(std::string_view path);

// "file://" and the path's bytes, percent-encoded except unreserved
// characters and "/".
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace morvane::desktop
