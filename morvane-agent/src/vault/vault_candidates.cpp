/*
 * Prepares vault candidates for matching and maps S3 location key names to fields. Each candidate
 * takes its fingerprints from the first of its content ids that has stored rows. Its blake3 comes
 * from those rows, or else from its own digest.
 */
#include "morvane/agent/vault/vault_candidates.h"

#include <array>

namespace morvane::agent {

std::vector<catalog::MatchCandidate> attach_candidate_fingerprints(std::vector<VaultCandidate> candidates,
                                                                   const FingerprintRowMap& rows) {
  std::vector<catalog::MatchCandidate> items;
  items.reserve(candidates.size());
  for (VaultCandidate& candidate : candidates) {
    catalog::MatchCandidate item = std::move(candidate.item);
    // The stored digest gives the blake3 unless fingerprint rows replace it.
    item.blake3 = catalog::blake3_from_stored(item.digest);
    for (std::int64_t id : candidate.content_ids) {
      auto found = rows.find(id);
      if (found == rows.end() || found->second.empty()) continue;
      auto collected = catalog::collect_fingerprints(item.kind == catalog::MatchCandidate::Kind::Video, item.digest,
                                                     found->second);
      item.fingerprints = std::move(collected.set);
      item.blake3 = collected.blake3;
      break;
    }
    // The prefix is computed even when no fingerprints were found.
    item.pdq_prefix = catalog::pdq_prefix_of(item.fingerprints.pdq);
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<S3LocationField> s3_location_field(std::string_view key) {
  static constexpr std::array<std::string_view, 7> kNames{
      "endpoint", "region", "bucket", "prefix", "accessKeyId", "secretAccessKey", "storageClass"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The field is the name's index, so kNames must follow the enum's declaration order.
    if (key == kNames[i]) return static_cast<S3LocationField>(i);
  }
  return std::nullopt;
}

std::optional<S3LocationField> s3_location_field(std::span<const std::uint8_t> key) {
  // The bytes are read as the characters of a name, and an unknown name answers nullopt.
  return s3_location_field(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

}  // namespace morvane::agent
