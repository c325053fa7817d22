// Stored fingerprint rows. The parameter text comes from the algorithm table
// unless a descriptor model names itself (a stand-in model), so rows of one
// algorithm always say how their value was computed.
#include "morvane/catalog/fingerprint/fingerprint_rows.h"

#include <fmt/format.h>

#include <cstring>

namespace morvane::catalog {
namespace {

// One row per (content, algorithm, version); writing again replaces value, params and computed_at
// but keeps the row.
constexpr std::string_view kUpsert =
    "INSERT INTO content_fingerprint (content_id, algo, version, params, value, computed_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(content_id, algo, version) DO UPDATE SET "
    "value = excluded.value, params = excluded.params, computed_at = excluded.computed_at";

// The reset lets one prepared statement serve many entries. Missing params fall back to the
// algorithm table's text, and a missing value is stored as NULL.
CatalogResult<void> upsert(Statement& stmt, std::int64_t content_id, const FingerprintAlgorithm& algo,
                           std::optional<std::span<const std::uint8_t>> value, std::int64_t computed_at,
                           std::optional<std::string_view> params) {
  stmt.reset();
  stmt.bind(1, content_id).bind(2, algo.name).bind(3, kFingerprintVersion).bind(4, params.value_or(algo.params));
  if (value) {
    stmt.bind(5, *value);
  } else {
    stmt.bind_null(5);
  }
  stmt.bind(6, computed_at);
  return stmt.run();
}

CatalogError unknown_algorithm(std::string_view name) {
  return CatalogError::other(fmt::format("unknown fingerprint algorithm: {}", name));
}

}  // namespace

// Linear scan of kFingerprintAlgorithms. nullptr means the name is unknown, and both writers turn
// that into an error.
const FingerprintAlgorithm* find_fingerprint_algorithm(std::string_view name) {
  for (const FingerprintAlgorithm& a : kFingerprintAlgorithms)
    if (a.name == name) return &a;
  return nullptr;
}

std::vector<FingerprintEntry> perceptual_fingerprint_entries(const PerceptualHashes& hashes) {
  return {{"pdq", hashes.pdq},
          {"p_hash", hashes.p_hash},
          {"d_hash", hashes.d_hash},
          {"wavelet", hashes.wavelet},
          {"zernike", hashes.zernike}};
}

// Each float becomes 4 bytes, least significant first, whatever the host order: 1.0f (bits
// 0x3F800000) becomes 00 00 80 3F.
std::vector<std::uint8_t> float_vector_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 4);
  for (float v : values) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  return out;
}

std::optional<std::vector<float>> float_vector_from_bytes(std::span<const std::uint8_t> bytes) {
  // A length that is not a multiple of 4 gives nullopt; empty input gives an empty vector.
  if (bytes.size() % 4 != 0) return std::nullopt;
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Rebuilds each float's bits least significant byte first, the inverse of float_vector_bytes.
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[4 * i + b]) << (8 * b);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

// The algorithm name is checked before anything is prepared, so an unknown name writes nothing.
CatalogResult<void> write_fingerprint_row(Database& db, std::int64_t content_id, std::string_view algo,
                                          std::optional<std::span<const std::uint8_t>> value,
                                          std::int64_t computed_at, std::optional<std::string_view> params) {
  const FingerprintAlgorithm* a = find_fingerprint_algorithm(algo);
  if (a == nullptr) return std::unexpected(unknown_algorithm(algo));
  auto stmt = db.prepare(kUpsert);
  if (!stmt) return std::unexpected(stmt.error());
  return upsert(*stmt, content_id, *a, value, computed_at, params);
}

CatalogResult<void> write_fingerprint_entries(Database& db, std::int64_t content_id,
                                              std::span<const FingerprintEntry> entries, std::int64_t computed_at) {
  // Check every name first so that a bad entry writes nothing at all.
  for (const FingerprintEntry& e : entries)
    if (find_fingerprint_algorithm(e.algo) == nullptr) return std::unexpected(unknown_algorithm(e.algo));
  // One prepared statement is reused for every entry, and upsert resets it between runs.
  auto stmt = db.prepare(kUpsert);
  if (!stmt) return std::unexpected(stmt.error());
  for (const FingerprintEntry& e : entries) {
    std::optional<std::span<const std::uint8_t>> value;
    // The spans only view the entry's own storage, and they are used before the loop moves on.
    if (e.value) value = std::span<const std::uint8_t>(*e.value);
    std::optional<std::string_view> params;
    if (e.params) params = std::string_view(*e.params);
    // Cannot be null here because every name passed the check above.
    if (auto r = upsert(*stmt, content_id, *find_fingerprint_algorithm(e.algo), value, computed_at, params); !r)
      return r;
  }
  return {};
}

// Only rows of the current kFingerprintVersion are read, and rows of other versions count as
// absent. A NULL value comes back as a row with no value.
CatalogResult<std::optional<FingerprintRow>> read_fingerprint_row(Database& db, std::int64_t content_id,
                                                                  std::string_view algo) {
  auto stmt = db.prepare(
      "SELECT algo, version, params, value, computed_at FROM content_fingerprint "
      "WHERE content_id = ?1 AND algo = ?2 AND version = ?3");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, content_id).bind(2, algo).bind(3, kFingerprintVersion);
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::optional<FingerprintRow>{};
  FingerprintRow row;
  auto name = stmt->get<std::string>(0);
  auto version = stmt->get<std::int64_t>(1);
  auto params = stmt->get<std::string>(2);
  auto value = stmt->get<std::optional<Blob>>(3);
  auto at = stmt->get<std::int64_t>(4);
  if (!name) return std::unexpected(name.error());
  if (!version) return std::unexpected(version.error());
  if (!params) return std::unexpected(params.error());
  if (!value) return std::unexpected(value.error());
  if (!at) return std::unexpected(at.error());
  row.algo = std::move(*name);
  row.version = *version;
  row.params = std::move(*params);
  row.value = std::move(*value);
  row.computed_at = *at;
  return std::optional<FingerprintRow>(std::move(row));
}

}  // namespace morvane::catalog
