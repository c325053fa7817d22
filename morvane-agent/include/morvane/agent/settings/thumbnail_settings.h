// Storing the thumbnail format and quality, and making every thumbnail of
// the agent's own folders again.
//
// The thumbnails folder also holds thumbnails copied from peers; nothing
// here deletes those. A recompute only resets this agent's own folders,
// whose thumbnail files and rows the scans they get queued make again.
#pragma once

#include <cstdint>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/agent/scan/scanner.h"
#include "morvane/agent/state/agent_store.h"
#include "morvane/catalog/thumbnails/thumbnail_store.h"

namespace morvane::agent {

inline constexpr std::string_view kRecomputeNeedsService =
    "the background service must be running to make thumbnails again";
inline constexpr std::string_view kRecomputeWhileScanning =
    "wait for running scans to finish before recomputing thumbnails";

struct ThumbnailChange {
  bool changed = false;            // format or quality differed and was stored
  std::uint32_t scans_queued = 0;  // folders the recompute queued a new scan for
  friend bool operator==(const ThumbnailChange&, const ThumbnailChange&) = default;
};

// `quality` is already within 1..100. Stores both values in one
// transaction when either differs. With `recompute`: refused without a
// scanner or while any folder scans (before anything is written); then,
// folder by folder in id order, under the catalogue writer lock, removes
// the folder's thumbnail files and rows and clears its failure marks, and
// queues its scan ("thumbnail_recompute"). The first failure ends it; the
// folders handled before it stay reset and queued.
AgentResult<ThumbnailChange> apply_thumbnail_settings(const AgentStore& store, const Scanner* scanner,
                                                      catalog::ThumbnailFormat format, std::uint8_t quality,
                                                      bool recompute);

}  // namespace morvane::agent
