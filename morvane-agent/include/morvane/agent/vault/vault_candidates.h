// Small helpers of vault matching: turning catalogue candidates into
// comparable items, and recognising the keys of an S3 vault location.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "morvane/catalog/similarity/collect_fingerprints.h"
#include "morvane/catalog/similarity/similarity_score.h"

namespace morvane::agent {

// A catalogue content as the matcher gathered it: the comparable facts and
// every catalogue content id that shares them, in gathering order.
struct VaultCandidate {
  catalog::MatchCandidate item;  // fingerprints, blake3 and pdq_prefix empty on entry
  std::vector<std::int64_t> content_ids;
};

// content id -> that content's stored rows with a value.
using FingerprintRowMap = std::unordered_map<std::int64_t, std::vector<catalog::StoredFingerprint>>;

// One comparable item per candidate, in order. Fingerprints come from the
// first content id that has rows (rows of later ids are not merged in); the
// digest key from the exact digest, the PDQ key from a pdq value of at least
// 32 bytes.
std::vector<catalog::MatchCandidate> attach_candidate_fingerprints(std::vector<VaultCandidate> candidates,
                                                                   const FingerprintRowMap& rows);

// The fields of an S3 vault location, in declaration order.
enum class S3LocationField {
  Endpoint,
  Region,
  Bucket,
  Prefix,
  AccessKeyId,
  SecretAccessKey,
  StorageClass,
};

// The field a JSON key names, compared byte for byte; none for any other key
// (the reader skips its value; never an error).
std::optional<S3LocationField> s3_location_field(std::string_view key);
std::optional<S3LocationField> s3_location_field(std::span<const std::uint8_t> key);

}  // namespace morvane::agent
