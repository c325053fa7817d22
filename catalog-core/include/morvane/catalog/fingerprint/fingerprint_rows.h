// The closed set of fingerprint algorithms and their stored rows in
// `content_fingerprint`: one row per (content, algorithm, version 1), with the
// algorithm's fixed parameter text. A NULL value records that the algorithm
// ran and produced nothing (too small, too flat, too low a PDQ quality); such
// a row is not retried until the algorithm's version changes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"
#include "morvane/catalog/fingerprint/perceptual_hash.h"

namespace morvane::catalog {

enum class FingerprintMediaKind : std::uint8_t { Photo, Video };

struct FingerprintAlgorithm {
  std::string_view name;
  FingerprintMediaKind kind;
  // Shown in a processing plan's progress even when no file needs it.
  bool always_listed;
  // The stored parameter text of the real model's rows.
  std::string_view params;
};

inline constexpr std::int64_t kFingerprintVersion = 1;
// The parameter text of the five perceptual hashes (computed from the pivot).
inline constexpr std::string_view kPivotFingerprintParams = "input=pivot-512";

// In the order a processing plan lists them (after the content digest).
inline constexpr std::array<FingerprintAlgorithm, 9> kFingerprintAlgorithms{{
    {"pdq", FingerprintMediaKind::Photo, true, kPivotFingerprintParams},
    {"p_hash", FingerprintMediaKind::Photo, false, kPivotFingerprintParams},
    {"d_hash", FingerprintMediaKind::Photo, false, kPivotFingerprintParams},
    {"wavelet", FingerprintMediaKind::Photo, false, kPivotFingerprintParams},
    {"zernike", FingerprintMediaKind::Photo, false, kPivotFingerprintParams},
    {"sscd", FingerprintMediaKind::Photo, true, "model=bundled;input=center-crop"},
    {"dinohash", FingerprintMediaKind::Photo, false, ""},
    {"vsscd", FingerprintMediaKind::Video, true, ""},
    {"vdino", FingerprintMediaKind::Video, false, ""},
}};

// The algorithm of that exact name, or nullptr.
const FingerprintAlgorithm* find_fingerprint_algorithm(std::string_view name);

// One computed fingerprint, as the per-file work queues it for the committer.
struct FingerprintEntry {
  std::string algo;
  std::optional<std::vector<std::uint8_t>> value;  // nullopt: ran, produced nothing
  // Set only by descriptor models that must not be mistaken for the real
  // networks (stand-ins name themselves); otherwise the algorithm's text.
  std::optional<std::string> params = std::nullopt;
};

// The five perceptual entries in their fixed order: pdq, p_hash, d_hash,
// wavelet, zernike, each with its value or none.
std::vector<FingerprintEntry> perceptual_fingerprint_entries(const PerceptualHashes& hashes);

// An embedding as stored: each float's four bytes, little-endian, in order.
std::vector<std::uint8_t> float_vector_bytes(std::span<const float> values);
// The reverse; nothing when the length is not a multiple of four.
std::optional<std::vector<float>> float_vector_from_bytes(std::span<const std::uint8_t> bytes);

// Writes (or replaces the value, params and computed_at of) the row of
// (content_id, algo, version 1); params is the algorithm's text unless given. The caller
// holds the writer lock and usually a transaction. An algorithm outside the
// closed set fails with Other "unknown fingerprint algorithm: {algo}" and
// writes nothing.
CatalogResult<void> write_fingerprint_row(Database& db, std::int64_t content_id, std::string_view algo,
                                          std::optional<std::span<const std::uint8_t>> value,
                                          std::int64_t computed_at,
                                          std::optional<std::string_view> params = std::nullopt);
CatalogResult<void> write_fingerprint_entries(Database& db, std::int64_t content_id,
                                              std::span<const FingerprintEntry> entries, std::int64_t computed_at);

struct FingerprintRow {
  std::string algo;
  std::int64_t version = kFingerprintVersion;
  std::string params;
  std::optional<std::vector<std::uint8_t>> value;
  std::int64_t computed_at = 0;
};

// The version-1 row of (content_id, algo), or nothing when none was written.
CatalogResult<std::optional<FingerprintRow>> read_fingerprint_row(Database& db, std::int64_t content_id,
                                                                  std::string_view algo);

}  // namespace morvane::catalog
