/*
 * Reads and writes the agent's key-value settings in the agent_meta table. A key is read either as
 * required, where an absent key fails with no_rows_error, or as optional, where it reads as none.
 * load_agent_config combines identity, listen address, thumbnail settings and the catalogue's
 * highest sync version into one AgentConfig. Writers run inside write_agent_db, and writes that
 * change several keys share one transaction, so a failing upsert returns before the commit.
 */
#include "morvane/agent/settings/agent_settings.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "morvane/agent/rows/row_readers.h"
#include "morvane/base/crypto/uuid.h"

namespace morvane::agent {
namespace {

using catalog::Database;

// At most one row can match, because the upsert below uses key as its conflict target.
constexpr std::string_view kReadMeta = "SELECT value FROM agent_meta WHERE key=?1";
// ?1 is the key and ?2 the value; an existing key keeps its row and only its value is replaced.
constexpr std::string_view kUpsertMeta =
    "INSERT INTO agent_meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// A missing key (or a NULL value) reads as none.
AgentResult<std::optional<std::string>> read_meta_optional(Database& db, std::string_view key) {
  auto stmt = db.prepare(kReadMeta);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // step yields false when no row matched, which is the missing-key case; a row whose value is
  // NULL is left to read_optional_text.
  if (!*row) return std::optional<std::string>();
  return read_optional_text(*stmt, 0);
}

// Digits only, one optional leading "+", at most 255.
std::optional<std::uint8_t> parse_u8_decimal(std::string_view text) {
  // Examples: "+42" gives 42. "", "+" and "++1" give none. "-1" and "12a" give none, because
  // from_chars on an unsigned rejects a sign and the whole text must be consumed. "256" fails the
  // range check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// COALESCE makes an empty sync_versions table read as 0, and a negative stored maximum is also
// reported as 0.
AgentResult<std::int64_t> read_catalog_version(const std::filesystem::path& catalog_path) {
  auto db = open_catalog_read_only(catalog_path);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->prepare("SELECT COALESCE(MAX(version), 0) FROM sync_versions");
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  const std::int64_t version = *row ? stmt->column_int64(0) : 0;
  return version < 0 ? 0 : version;
}

}  // namespace

// Unlike read_meta_optional, an absent key is an error (no_rows_error) rather than none; a present
// row goes to read_text.
AgentResult<std::string> read_meta_required(Database& db, std::string_view key) {
  auto stmt = db.prepare(kReadMeta);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(no_rows_error());
  return read_text(*stmt, 0);
}

// A success passes through untouched; a failure keeps its error and gains a message that names the
// key and points at init.
AgentResult<std::string> require_setting(AgentResult<std::string> value, std::string_view key) {
  if (value) return value;
  return fail(std::move(value.error()).wrap(fmt::format("agent is not initialized (missing {}); run init", key)));
}

AgentResult<AgentConfig> load_agent_config(const AgentStore& store) {
  auto db = open_agent_db(store.agent_path);
  if (!db) return std::unexpected(db.error());
  auto version = read_catalog_version(store.catalog_path);
  if (!version) return std::unexpected(version.error());

  AgentConfig config;
  config.catalog_version = *version;
  std::string format_text;
  std::string quality_text;
  // Every key is required, and the first missing one stops the load, so this order decides which
  // key the error names.
  const std::pair<std::string_view, std::string*> keys[] = {{"id", &config.id},
                                                            {"name", &config.name},
                                                            {"listen", &config.listen},
                                                            {"thumbnail_format", &format_text},
                                                            {"thumbnail_quality", &quality_text}};
  for (const auto& [key, into] : keys) {
    auto value = require_setting(read_meta_required(*db, key), key);
    if (!value) return std::unexpected(value.error());
    *into = std::move(*value);
  }
  auto format = catalog::parse_thumbnail_format(format_text);
  if (!format) return fail(format.error());
  // Quality text that is unparsable or above 255 falls back to 80, and check_thumbnail_quality
  // then checks it together with the format; the config keeps the checked pair, not the raw
  // inputs.
  auto checked = catalog::check_thumbnail_quality(*format, parse_u8_decimal(quality_text).value_or(80));
  if (!checked) return fail(checked.error());
  config.thumbnail_format = checked->format;
  config.thumbnail_quality = checked->quality;
  return config;
}

// Name and listen are always overwritten, but a stored id is kept and a new UUID is used only when
// none exists. Thumbnail keys are inserted only when absent, so running init again never resets
// them. The config is read back after the commit.
AgentResult<AgentConfig> init_agent_identity(const AgentStore& store, std::string_view name,
                                             std::string_view listen) {
  return write_agent_db(store, [&](Database& db) -> AgentResult<AgentConfig> {
    auto stored = read_meta_optional(db, "id");
    if (!stored) return std::unexpected(stored.error());
    const std::string id = stored->value_or(base::new_uuid_v4());

    auto tx = catalog::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const std::pair<std::string_view, std::string_view> rows[] = {{"id", id}, {"name", name}, {"listen", listen}};
    for (const auto& [key, value] : rows) {
      if (auto done = catalog::run_cached(db, kUpsertMeta, key, value); !done) return fail(done.error());
    }
    if (auto done = db.execute("INSERT OR IGNORE INTO agent_meta(key,value) VALUES('thumbnail_format','webp');"
                               "INSERT OR IGNORE INTO agent_meta(key,value) VALUES('thumbnail_quality','80');");
        !done) {
      return fail(done.error());
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    // Still under the lock, so no other writer slips in before the read-back.
    return load_agent_config(store);
  });
}

AgentResult<void> save_listen_address(const AgentStore& store, std::string_view listen) {
  return write_agent_db(store, [&](Database& db) {
    return from_catalog(catalog::run_cached(
        db, "INSERT INTO agent_meta(key,value) VALUES('listen',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        listen));
  });
}

// Upserts every pair in one transaction; the first failing upsert returns before the commit.
AgentResult<void> save_meta_values(const AgentStore& store,
                                   std::span<const std::pair<std::string_view, std::string_view>> rows) {
  return write_agent_db(store, [&](Database& db) -> AgentResult<void> {
    auto tx = catalog::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    for (const auto& [key, value] : rows) {
      if (auto done = catalog::run_cached(db, kUpsertMeta, key, value); !done) return fail(done.error());
    }
    return from_catalog(tx->commit());
  });
}

// Absent folder keys read as empty strings rather than as errors.
AgentResult<BinFolderSettings> load_bin_folders(const std::filesystem::path& agent_path) {
  auto db = open_agent_db(agent_path);
  if (!db) return std::unexpected(db.error());
  BinFolderSettings settings;
  const std::pair<std::string_view, std::string*> keys[] = {{"bin_path", &settings.bin_path},
                                                            {"stage_path", &settings.stage_path}};
  for (const auto& [key, into] : keys) {
    auto value = read_meta_optional(*db, key);
    if (!value) return std::unexpected(value.error());
    *into = value->value_or(std::string());
  }
  return settings;
}

AgentResult<ProcessingSettings> load_processing_settings(const std::filesystem::path& agent_path) {
  auto db = open_agent_db(agent_path);
  if (!db) return std::unexpected(db.error());
  ProcessingSettings settings;
  const std::pair<std::string_view, bool*> keys[] = {{"processing_paused", &settings.processing_paused},
                                                     {"dino_enabled", &settings.dino_enabled},
                                                     {"timing_logs", &settings.timing_logs},
                                                     {"fast_mode", &settings.fast_mode},
                                                     {"change_tracking", &settings.change_tracking}};
  for (const auto& [key, into] : keys) {
    auto value = read_meta_optional(*db, key);
    if (!value) return std::unexpected(value.error());
    // Only the exact text "1" sets true and any other stored text sets false; an absent key leaves
    // the field at its ProcessingSettings default.
    if (*value) *into = **value == "1";
  }
  return settings;
}

}  // namespace morvane::agent
