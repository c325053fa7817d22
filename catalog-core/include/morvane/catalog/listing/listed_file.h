// One media file as a folder listing found it: what the catalogue writes for
// the file at its place, and what the moved-file matcher compares. The
// directory walk owns these until it hands them to a batch or a list.
//
// Every text here is valid UTF-8: a name that is not is never listed (the
// walk reports it instead), so two names can never collapse into one
// rel_path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/catalog/database/database.h"

namespace morvane::catalog {

struct ListedFile {
  std::string rel_path;  // below the folder root, components joined with "/"
  std::string name;
  std::string ext;  // after the last ".", ASCII lower case
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;  // milliseconds since 1970
  bool is_video = false;
  bool cloud_only = false;  // a placeholder whose bytes are not on disk
  std::filesystem::path path{};  // absolute, as walked
  // The file-system identity, when it could be read (object_id 16 bytes,
  // guard 8 bytes; see object_identity.h).
  std::optional<Blob> object_id{};
  std::optional<Blob> guard{};
  // The listing found no catalogue row at rel_path.
  bool is_new = false;

  std::string_view kind_word() const { return is_video ? "video" : "photo"; }
  std::string_view availability_word() const { return cloud_only ? "cloud_only" : "local"; }
};

}  // namespace morvane::catalog
