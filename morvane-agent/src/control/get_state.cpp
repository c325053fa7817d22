/*
 * Builds the agent's status answer from its config, folders and their scan state, and the
 * migration reports of both databases. Processing switches, bin folders, host facts and per-table
 * sync versions are added to it. Each step that can fail aborts the whole answer with its error,
 * and get_state_body runs the collection under the call gate with that call's traffic counters.
 */
#include "morvane/agent/control/get_state.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "morvane/agent/control/bin_folders.h"
#include "morvane/agent/folders/agent_folders.h"
#include "morvane/agent/rows/row_readers.h"
#include "morvane/agent/scan/scan_activity.h"
#include "morvane/agent/settings/agent_settings.h"
#include "morvane/agent/state/migrations.h"
#include "morvane/base/text/utf8.h"
#include "morvane/catalog/database/migrations.h"
#include "morvane/catalog/scan_control/scan_timing.h"
#include "morvane/protocol/answers/database_version.h"
#include "morvane/protocol/messages/conventions.h"

namespace morvane::agent {
namespace {

namespace pb = protocol::pb;

// Negative values clamp to zero before becoming unsigned fields.
std::uint64_t count(std::int64_t value) { return static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)); }

AgentResult<base::MigrationReport> migration_report(catalog::Database& db,
                                                    std::span<const catalog::MigrationGroup> groups) {
  return from_catalog(catalog::list_applied_migrations(db, groups));
}

}  // namespace

// Each fact stays at its default when its system call fails; gethostname gets one byte less than
// the zeroed buffer, so the name stays terminated even when truncated.
HostFacts read_host_facts() {
  HostFacts facts;
  if (utsname names{}; uname(&names) == 0) facts.architecture = base::utf8_lossy(names.machine);
  std::array<char, 256> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) == 0) facts.hostname = base::utf8_lossy(buffer.data());
  return facts;
}

AgentResult<pb::AgentState> collect_agent_state(const AgentStore& store, const Scanner* scanner,
                                                const ConsoleTraffic& counters, std::string_view default_bin_path) {
  // The span times the whole collection, including both database reads.
  catalog::TimingSpan span = catalog::start_timing_span(catalog::TimingStage::RpcGetState);

  auto config = load_agent_config(store);
  if (!config) return std::unexpected(std::move(config.error()));
  auto folders = list_agent_folders(store);
  if (!folders) return std::unexpected(std::move(folders.error()));
  std::string scan_state = folders_scan_state(scanner, *folders);

  auto catalog_db = open_catalog_read_only(store.catalog_path);
  if (!catalog_db) return std::unexpected(std::move(catalog_db.error()));
  // The catalogue database is checked against two migration groups and the agent database against
  // one; both reports together give the version fields below.
  const catalog::MigrationGroup catalog_groups[] = {{"catalog", catalog::catalog_migrations()},
                                                    {"sync", agent_catalog_migrations()}};
  auto catalog_report = migration_report(*catalog_db, catalog_groups);
  if (!catalog_report) return std::unexpected(std::move(catalog_report.error()));
  base::MigrationReport agent_report;
  {
    auto agent_db = open_agent_db(store.agent_path);
    if (!agent_db) return std::unexpected(std::move(agent_db.error()));
    const catalog::MigrationGroup agent_groups[] = {{"agent", agent_state_migrations()}};
    auto report = migration_report(*agent_db, agent_groups);
    if (!report) return std::unexpected(std::move(report.error()));
    agent_report = std::move(*report);
  }
  auto versions = protocol::agent_database_version(*catalog_report, agent_report);

  auto switches = load_processing_settings(store.agent_path);
  if (!switches) return std::unexpected(std::move(switches.error()));
  auto bin = load_bin_folders(store.agent_path);
  if (!bin) return std::unexpected(std::move(bin.error()));
  HostFacts host = read_host_facts();
  // Table versions are read from the catalogue database opened above, which stays open until the
  // function returns.
  auto tables = list_sync_versions(*catalog_db);
  if (!tables) return std::unexpected(std::move(tables.error()));

  pb::AgentState state;
  state.set_agent_id(std::move(config->id));
  state.set_name(std::move(config->name));
  state.set_hostname(std::move(host.hostname));
  state.set_os(std::string(kAgentOs));
  state.set_architecture(std::move(host.architecture));
  state.set_agent_version(std::string(kAgentVersion));
  *state.mutable_protocol() = protocol::served_protocol_range();
  // The catalogue version and the lifetime byte counters are clamped to zero.
  state.set_data_version(count(config->catalog_version));
  state.set_folder_count(folders->size());
  state.set_scan_state(std::move(scan_state));
  state.set_bytes_sent_lifetime(count(counters.bytes_sent));
  state.set_bytes_received_lifetime(count(counters.bytes_received));
  // Any thumbnail format that is not WebP is reported as "jpeg".
  state.set_thumbnail_format(catalog::is_webp(config->thumbnail_format) ? "webp" : "jpeg");
  state.set_thumbnail_quality(config->thumbnail_quality);
  for (const SyncVersionRow& row : *tables) {
    pb::TableState& table = *state.add_tables();
    table.set_table(row.table_name);
    table.set_version(count(row.version));
    table.set_row_count(count(row.row_count));
  }
  state.set_database_version(std::move(versions.database_version));
  state.set_database_migration(std::move(versions.database_migration));
  state.set_paused(switches->processing_paused);
  state.set_dino_enabled(switches->dino_enabled);
  state.set_timing_logs(switches->timing_logs);
  state.set_fast_mode(switches->fast_mode);
  state.set_change_tracking(switches->change_tracking);
  *state.mutable_bin_folders() = bin_folder_settings(*bin, default_bin_path);
  return state;
}

std::expected<pb::AgentState, grpc::Status> get_state_body(const ControlService& service, const GateCall& call,
                                                           const pb::StateRequest& request) {
  return run_gated(
      service, call, request, [&](const ConsoleTraffic& counters) -> std::expected<pb::AgentState, grpc::Status> {
        auto state = collect_agent_state(service.store, service.scanner.get(), counters, service.default_bin_path);
        // Every collection failure reaches the caller as an internal status.
        if (!state) return std::unexpected(internal_status(state.error()));
        return std::move(*state);
      });
}

}  // namespace morvane::agent
