// The four counts of a FolderPage, which let the pulling agent check at the
// end of a round that its copy holds every file and thumbnail.
#pragma once

#include <cstdint>

#include "morvane/protocol/messages/messages.h"

namespace morvane::protocol {

// Files of the folder, and thumbnails of its files, whose creation version
// is at most some version.
struct FolderCounts {
  std::uint64_t files = 0;
  std::uint64_t thumbnails = 0;
};

// The first page of a round (`after_file` 0) carries the counts at the
// page's watermark in file_count/thumbnail_count; the last page (`more`
// false) carries in remaining_files/remaining_thumbnails the counts at the
// round's watermark when the request named one (non-zero `round_watermark`
// and `after_file`), else the first page's counts. Every other count is 0.
// `at_watermark` and `at_round_watermark` are read only where they are used.
void set_folder_page_counts(pb::FolderPage& page, std::int64_t after_file, std::int64_t round_watermark,
                            const FolderCounts& at_watermark, const FolderCounts& at_round_watermark);

}  // namespace morvane::protocol
