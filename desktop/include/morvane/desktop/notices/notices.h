// The notices of the components the installation ships: the licence
// folder `licenses` in the resource folder, its index components.json, its
// README.txt and one text per licence. Everything is read afresh on every
// call, and only regular files directly inside the folder are read (never
// through a symbolic link).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::desktop {

inline constexpr std::string_view kNoLicenceFiles = "this build has no licence files";

// The licence folder, when it exists and is a folder.
std::optional<std::filesystem::path> licence_folder(const std::filesystem::path& resource_dir);

// components.json as written (member order kept), or nullopt when the
// folder is absent or the file cannot be read or is not JSON.
std::optional<nlohmann::ordered_json> load_components(const std::filesystem::path& resource_dir);

// The text of one licence file, named plainly (no "/", "\", ":", no
// leading "." and not empty).
std::expected<std::string, std::string> licence_text(const std::filesystem::path& resource_dir, std::string_view file);

// Opens `url` when components.json lists it (its sourcesUrl or a
// component's url, exactly) and it is an https address.
std::expected<void, std::string> open_notice_link(const std::filesystem::path& resource_dir, std::string_view url);

// Shows README.txt of the licence folder in the file manager.
std::expected<void, std::string> reveal_licences(const std::filesystem::path& resource_dir);

}  // namespace morvane::desktop
