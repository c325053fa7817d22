// Matching catalogue contents with vault items.
//
// `match_vault_chunk` finds, for each catalogue content of one chunk, the
// vault item with the same digest and size or, failing that, the most
// similar vault item at or above a threshold. Workers share the vault items,
// the digest index, the cancel flag and the threshold read-only; each owns
// its chunk's results. `match_vault_contents` splits the contents into
// chunks and runs one worker thread per chunk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvane/catalog/similarity/similarity_score.h"

namespace morvane::catalog {

struct VaultDigestKey {
  std::vector<std::uint8_t> digest;
  std::int64_t size_bytes = 0;
  bool operator==(const VaultDigestKey&) const = default;
};

struct VaultDigestKeyHash {
  std::size_t operator()(const VaultDigestKey& key) const noexcept;
};

// Every vault item by (stored digest, size) to its position in the item list.
using VaultDigestIndex = std::unordered_map<VaultDigestKey, std::size_t, VaultDigestKeyHash>;

// Index of the items' digests and sizes; of items sharing a key the first wins.
VaultDigestIndex build_vault_digest_index(std::span<const MatchCandidate> vault_items);

enum class ChunkMatchKind { Exact, Similar };

// "exact" or "similar".
std::string_view chunk_match_kind_word(ChunkMatchKind kind);

struct ChunkMatch {
  ChunkMatchKind kind = ChunkMatchKind::Similar;
  std::size_t position = 0;  // index in the vault item list
  double percent = 0;        // 100.0 for exact; one decimal for similar
};

// Differing PDQ bits up to which a pair always goes on to scoring, and the
// descriptor dot product that lets the other pairs through.
inline constexpr std::size_t kVaultPdqPrefilterBits = 76;
inline constexpr float kVaultSscdPrefilterDot = 0.5f;

// One entry per chunk entry, in chunk order; no entry after the cancel flag
// is seen set (a content already under way is finished).
std::vector<std::optional<ChunkMatch>> match_vault_chunk(std::span<const MatchCandidate> chunk,
                                                         const std::atomic<bool>& cancel,
                                                         const VaultDigestIndex& digest_index,
                                                         std::span<const MatchCandidate> vault_items,
                                                         double threshold);

// As many workers as processors less one, at least 1 and at most 8; 3 when
// the count is unknown (0).
std::size_t vault_match_worker_count(unsigned reported_processors);

struct VaultMatchRun {
  std::vector<std::optional<ChunkMatch>> matches;  // one per catalogue content, in order
  bool cancelled = false;
};

// Splits the contents into contiguous chunks of equal length (the last one
// shorter), runs one scoped worker thread per chunk and joins the results in
// chunk order. `workers` 0 means vault_match_worker_count of this machine.
VaultMatchRun match_vault_contents(std::span<const MatchCandidate> contents, std::span<const MatchCandidate> vault_items,
                                   const VaultDigestIndex& digest_index, double threshold,
                                   const std::atomic<bool>& cancel, std::size_t workers = 0);

}  // namespace morvane::catalog
