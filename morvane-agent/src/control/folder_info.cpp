/*
 * Turns an AgentFolder, its live scan phase and optional catalogue counts into the RemoteFolder
 * message. Signed counts are clamped to zero before they become unsigned fields.
 */
#include "morvane/agent/control/folder_info.h"

#include <algorithm>

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// Negative values clamp to zero, e.g. -3 becomes 0, so they never wrap to huge unsigned numbers.
std::uint64_t count(std::int64_t value) { return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)); }

void set_stage(pb::StageCount& out, std::string name, std::uint64_t total, std::uint64_t done, std::uint64_t failed) {
  out.set_name(std::move(name));
  out.set_total(total);
  out.set_done(done);
  out.set_failed(failed);
}

}  // namespace

pb::RemoteFolder folder_info(const Scanner* scanner, AgentFolder folder, const FolderCatalogState* state) {
  pb::RemoteFolder out;
  // The scan phase is read before folder_id is moved out below; with no scanner the state is
  // "idle".
  out.set_scan_state(scanner ? get_scan_status(*scanner, folder.folder_id).phase : std::string("idle"));
  out.set_folder_id(std::move(folder.folder_id));
  out.set_catalog_source_id(folder.catalog_source_id);
  out.set_path(std::move(folder.source.path));
  out.set_label(std::move(folder.source.label));
  for (auto& root : folder.suggested_access_roots) out.add_suggested_access_roots(std::move(root));
  out.set_scan_interval_seconds(folder.scan_interval_seconds);
  out.set_last_scanned_at(folder.source.last_scanned_at.value_or(0));
  out.set_data_version(folder.sync_version);
  out.set_volume_uuid(folder.source.volume_uuid.value_or(""));
  out.set_volume_label(folder.source.volume_label.value_or(""));
  out.set_volume_kind(folder.source.volume_kind.value_or(""));
  // Without catalogue state the message carries no stats at all.
  if (state) {
    pb::FolderStats& stats = *out.mutable_stats();
    stats.set_files(count(state->files));
    stats.set_photos(count(state->photos));
    stats.set_videos(count(state->videos));
    stats.set_bytes(count(state->bytes));
    set_stage(*stats.mutable_metadata(), "metadata", count(state->metadata_total), count(state->metadata_done),
              count(state->metadata_failed));
    set_stage(*stats.mutable_thumbnails(), "thumbnails", count(state->thumbnails_total), count(state->thumbnails_done),
              count(state->thumbnails_failed));
    // One entry per hash stage in pipeline order; these values are passed on without the count
    // clamp.
    for (const Stage& stage : state->pipeline.hashes) {
      set_stage(*stats.add_hashes(), stage.name, stage.total, stage.done, stage.failed);
    }
  }
  return out;
}

}  // namespace morvane::agent
