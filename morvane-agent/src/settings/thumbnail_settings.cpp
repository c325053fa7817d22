/*
 * Changes the thumbnail format and quality and, when asked to recompute, discards each own
 * folder's thumbnails and queues a scan for it. The checks run before anything is written:
 * recompute needs a scanner and is refused while a scan runs. The stored settings are rewritten
 * only when they differ from the loaded config. ThumbnailChange reports whether they changed and
 * how many scans were queued.
 */
#include "morvane/agent/settings/thumbnail_settings.h"

#include <string>
#include <utility>

#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/scan/scan_activity.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/catalog/sources/processing_reset.h"

namespace morvane::agent {
namespace {

// One folder's thumbnails discarded under the catalogue writer lock, which
// is let go before the folder is queued.
AgentResult<void> reset_folder_thumbnails(const AgentStore& store, std::string_view folder_id) {
  // The folder lookup happens before the writer lock is taken. The reset is limited to this
  // folder's catalogue source and to files under data_dir/thumbnails.
  auto folder = find_agent_folder(store, folder_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto guard = lock_catalog_writer(store);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto db = open_catalog_db(store.catalog_path);
  if (!db) return std::unexpected(std::move(db.error()));
  catalog::ProcessingReset reset;
  reset.thumbnails = true;
  return from_catalog(
      catalog::reset_folder_processing(*db, folder->catalog_source_id, reset, store.data_dir / "thumbnails"));
}

}  // namespace

AgentResult<ThumbnailChange> apply_thumbnail_settings(const AgentStore& store, const Scanner* scanner,
                                                      catalog::ThumbnailFormat format, std::uint8_t quality,
                                                      bool recompute) {
  if (recompute) {
    if (!scanner) return fail(AgentError::other(std::string(kRecomputeNeedsService)));
    auto running = scans_running(store, *scanner);
    if (!running) return std::unexpected(std::move(running.error()));
    if (*running) return fail(AgentError::other(std::string(kRecomputeWhileScanning)));
  }

  auto config = load_agent_config(store);
  if (!config) return std::unexpected(std::move(config.error()));
  ThumbnailChange change;
  if (config->thumbnail_format != format || config->thumbnail_quality != quality) {
    const std::string quality_text = std::to_string(quality);
    const std::pair<std::string_view, std::string_view> rows[] = {
        {"thumbnail_format", catalog::is_webp(format) ? "webp" : "jpeg"}, {"thumbnail_quality", quality_text}};
    if (auto saved = save_meta_values(store, rows); !saved) return std::unexpected(std::move(saved.error()));
    change.changed = true;
  }
  if (!recompute) return change;

  // The thumbnails folder is never emptied as a whole: it also holds the
  // thumbnails copied from peers, which nothing would fetch again. Each own
  // folder's reset removes exactly that folder's files.
  auto folders = list_agent_folders(store);
  if (!folders) return std::unexpected(std::move(folders.error()));
  // A failed reset stops the loop, and folders handled before it stay reset and queued; a scan
  // that queue_scan does not accept is not counted.
  for (const AgentFolder& folder : *folders) {
    if (auto reset = reset_folder_thumbnails(store, folder.folder_id); !reset) {
      return std::unexpected(std::move(reset.error()));
    }
    if (queue_scan(*scanner, folder.folder_id, "thumbnail_recompute")) ++change.scans_queued;
  }
  return change;
}

}  // namespace morvane::agent
