// Counts of a folder page, set from the page's place in its round.
#include "morvane/protocol/answers/folder_page_counts.h"

namespace morvane::protocol {

void set_folder_page_counts(pb::FolderPage& page, std::int64_t after_file, std::int64_t round_watermark,
                            const FolderCounts& at_watermark, const FolderCounts& at_round_watermark) {
  // Values below 1 count as 0, as in the request.
  if (after_file < 1) after_file = 0;
  if (round_watermark < 1) round_watermark = 0;
  const FolderCounts first = after_file == 0 ? at_watermark : FolderCounts{};
  page.set_file_count(first.files);
  page.set_thumbnail_count(first.thumbnails);
  FolderCounts remaining;
  if (!page.more()) remaining = (round_watermark != 0 && after_file != 0) ? at_round_watermark : first;
  page.set_remaining_files(remaining.files);
  page.set_remaining_thumbnails(remaining.thumbnails);
}

}  // namespace morvane::protocol
