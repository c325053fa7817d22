// Vault match workers. The cost is one pass over every vault item per
// catalogue content, so a cheap prefilter (a 256-bit PDQ distance, else one
// descriptor dot product) keeps most pairs away from the full scoring. The
// cancel flag is read once per content without ordering: a cancelled run only
// has to stop producing matches, not to stop at a precise point.
#include "morvane/catalog/similarity/vault_match.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

namespace morvane::catalog {
namespace {

bool passes_prefilter(const MatchCandidate& c, const MatchCandidate& v) {
  if (c.kind != v.kind) return false;
  if (c.pdq_prefix && v.pdq_prefix && differing_bits(*c.pdq_prefix, *v.pdq_prefix) <= kVaultPdqPrefilterBits) {
    return true;
  }
  const auto& sc = c.fingerprints.sscd;
  const auto& sv = v.fingerprints.sscd;
  if (!sc || !sv || sc->empty() || sv->empty()) return false;
  return descriptor_dot(*sc, *sv) >= kVaultSscdPrefilterDot;
}

std::optional<ChunkMatch> match_one(const MatchCandidate& c, const VaultDigestIndex& digest_index,
                                    std::span<const MatchCandidate> vault_items, double threshold) {
  if (auto it = digest_index.find(VaultDigestKey{c.digest, c.size_bytes}); it != digest_index.end()) {
    return ChunkMatch{ChunkMatchKind::Exact, it->second, 100.0};
  }
  std::optional<ChunkMatch> best;
  for (std::size_t pos = 0; pos < vault_items.size(); ++pos) {
    const MatchCandidate& v = vault_items[pos];
    if (!passes_prefilter(c, v)) continue;
    auto verdict = score_similarity(c, v);
    if (!verdict) continue;
    // The allowance keeps a verdict equal to the threshold from losing to
    // the last bit of a decimal that is not exact in binary.
    if (verdict->percent + 0.000000001 < threshold) continue;
    if (!best || verdict->percent > best->percent) best = ChunkMatch{ChunkMatchKind::Similar, pos, verdict->percent};
  }
  if (best) best->percent = round_one_decimal(best->percent);
  return best;
}

}  // namespace

std::size_t VaultDigestKeyHash::operator()(const VaultDigestKey& key) const noexcept {
  // Digests are uniformly distributed already: their leading bytes suffice.
  std::uint64_t h = 0;
  std::memcpy(&h, key.digest.data(), std::min<std::size_t>(8, key.digest.size()));
  return static_cast<std::size_t>(h ^ (static_cast<std::uint64_t>(key.size_bytes) * 0x9E3779B97F4A7C15ull) ^
                                  key.digest.size());
}

VaultDigestIndex build_vault_digest_index(std::span<const MatchCandidate> vault_items) {
  VaultDigestIndex index;
  index.reserve(vault_items.size());
  for (std::size_t pos = 0; pos < vault_items.size(); ++pos) {
    index.try_emplace(VaultDigestKey{vault_items[pos].digest, vault_items[pos].size_bytes}, pos);
  }
  return index;
}

std::string_view chunk_match_kind_word(ChunkMatchKind kind) {
  return kind == ChunkMatchKind::Exact ? "exact" : "similar";
}

std::vector<std::optional<ChunkMatch>> match_vault_chunk(std::span<const MatchCandidate> chunk,
                                                         const std::atomic<bool>& cancel,
                                                         const VaultDigestIndex& digest_index,
                                                         std::span<const MatchCandidate> vault_items,
                                                         double threshold) {
  std::vector<std::optional<ChunkMatch>> results(chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (cancel.load(std::memory_order_relaxed)) continue;
    results[i] = match_one(chunk[i], digest_index, vault_items, threshold);
  }
  return results;
}

std::size_t vault_match_worker_count(unsigned reported_processors) {
  if (reported_processors == 0) return 3;
  return std::clamp<std::size_t>(reported_processors - 1, 1, 8);
}

VaultMatchRun match_vault_contents(std::span<const MatchCandidate> contents, std::span<const MatchCandidate> vault_items,
                                   const VaultDigestIndex& digest_index, double threshold,
                                   const std::atomic<bool>& cancel, std::size_t workers) {
  if (workers == 0) workers = vault_match_worker_count(std::thread::hardware_concurrency());
  VaultMatchRun run;
  if (!contents.empty()) {
    std::size_t chunk_len = (contents.size() + workers - 1) / workers;
    std::size_t chunks = (contents.size() + chunk_len - 1) / chunk_len;
    std::vector<std::vector<std::optional<ChunkMatch>>> parts(chunks);
    {
      std::vector<std::jthread> threads;
      threads.reserve(chunks);
      for (std::size_t k = 0; k < chunks; ++k) {
        auto chunk = contents.subspan(k * chunk_len, std::min(chunk_len, contents.size() - k * chunk_len));
        auto work = [&parts, k, chunk, &cancel, &digest_index, vault_items, threshold] {
          parts[k] = match_vault_chunk(chunk, cancel, digest_index, vault_items, threshold);
        };
        try {
          threads.emplace_back(work);
        } catch (const std::system_error&) {
          // No thread to be had (resource limits): do this chunk here.
          work();
        }
      }
    }
    run.matches.reserve(contents.size());
    for (auto& part : parts) run.matches.insert(run.matches.end(), part.begin(), part.end());
  }
  run.cancelled = cancel.load(std::memory_order_relaxed);
  return run;
}

}  // namespace morvane::catalog
