/*
 * Pulls one paired agent's state and folder list over its control connection and mirrors both into
 * the controller database. After that it renews the console's client certificate when expiry is
 * near, dispatches pending scans and refreshes the ownership warning. sync_agent sets the order:
 * load the connection facts, connect, get_state, check the protocol range, list_folders, store
 * both answers in one transaction, then run the optional steps. Each database step opens its own
 * controller connection and holds none across network calls. agent_check_steps packages sync_agent
 * and local folder mapping as callbacks for check_agent.
 */
#include "morvane/desktop/agents/agent_sync.h"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "morvane/base/crypto/uuid.h"
#include "morvane/desktop/agents/agent_bin_folders.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/agent_control_client.h"
#include "morvane/desktop/agents/agent_key_file.h"
#include "morvane/desktop/agents/agent_pairing.h"
#include "morvane/desktop/agents/console_key_request.h"
#include "morvane/desktop/agents/controller_errors.h"
#include "morvane/desktop/agents/local_agent_folders.h"
#include "morvane/desktop/agents/scan_dispatch.h"
#include "morvane/desktop/agents/stage_count_json.h"
#include "morvane/desktop/agents/sync_warning.h"
#include "morvane/desktop/local_link/local_link.h"
#include "morvane/desktop/state/app_state.h"
#include "morvane/protocol/transport/status_text.h"

namespace morvane::desktop {
namespace {

// Marks the agent online and clears last_error. It adds ?10 and ?11 (this sync's request and
// answer sizes) to both the lifetime and the session byte counters, so the counters grow with each
// exchange instead of being overwritten.
constexpr std::string_view kStoreState =
    "UPDATE agents SET name=?2, hostname=?3, os=?4, architecture=?5, version=?6, data_version=?7, scan_state=?8, "
    "status='online', last_seen_at=?9, last_error=NULL, bytes_sent=bytes_sent+?10, "
    "session_bytes_sent=session_bytes_sent+?10, bytes_received=bytes_received+?11, "
    "session_bytes_received=session_bytes_received+?11, protocol_min=?12, protocol_max=?13, "
    "thumbnail_format=?14, thumbnail_quality=?15, database_version=?16, database_migration=?17, paused=?18, "
    "dino_enabled=?19, timing_logs=?20, fast_mode=?21, bin_folders=?22 WHERE agent_id=?1";
// Runs before the folder inserts so the stored list is exactly the agent's latest answer: a folder
// the agent no longer reports is dropped.
constexpr std::string_view kDeleteFolders = "DELETE FROM agent_folders WHERE agent_id=?1";
// A folder id given twice in one answer keeps the later folder's values.
constexpr std::string_view kStoreFolder =
    "INSERT INTO agent_folders(agent_id,folder_id,path,label,suggested_access_roots,scan_interval_seconds,"
    "last_scanned_at,data_version,scan_state,volume_uuid,volume_label,volume_kind,catalog_source_id,stats_json) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) "
    "ON CONFLICT(agent_id,folder_id) DO UPDATE SET path=excluded.path,label=excluded.label,"
    "suggested_access_roots=excluded.suggested_access_roots,scan_interval_seconds=excluded.scan_interval_seconds,"
    "last_scanned_at=excluded.last_scanned_at,data_version=excluded.data_version,scan_state=excluded.scan_state,"
    "volume_uuid=excluded.volume_uuid,volume_label=excluded.volume_label,volume_kind=excluded.volume_kind,"
    "catalog_source_id=excluded.catalog_source_id,stats_json=excluded.stats_json";
// Stores the new certificate, its expiry and the new key file's path, and counts the renewal
// exchange's bytes into both counters the same way the state update does.
constexpr std::string_view kStoreRenewal =
    "UPDATE agents SET client_cert_pem=?2, client_cert_expires_at=?3, key_path=?4, bytes_sent=bytes_sent+?5, "
    "session_bytes_sent=session_bytes_sent+?5, bytes_received=bytes_received+?6, "
    "session_bytes_received=session_bytes_received+?6 WHERE agent_id=?1";
constexpr std::string_view kStoreRenewalNote = "UPDATE agents SET last_error=?2 WHERE agent_id=?1";
constexpr std::string_view kStoreWarning = "UPDATE agents SET sync_warning=?2 WHERE agent_id=?1";

// Protobuf unsigned values go into signed integer columns; the conversion keeps the bits, so a
// value above the signed maximum reads back negative.
std::int64_t as_stored(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Empty text becomes an absent value, so an unreported volume field is bound as no value instead
// of as an empty string.
std::optional<std::string> unless_empty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// Compact output, with non-ASCII kept as is; invalid UTF-8 in agent-supplied text is replaced
// instead of throwing, so a bad label cannot abort the store.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The agent's row and its complete folder list, in one transaction.
std::expected<void, std::string> store_state_and_folders(const std::filesystem::path& data_folder,
                                                         std::string_view agent_id, const pb::AgentState& state,
                                                         const pb::FolderList& folders, std::int64_t now,
                                                         std::int64_t sent, std::int64_t received) {
  auto db = open_controller_db(data_folder);
  if (!db) return std::unexpected(std::move(db.error()));
  // Immediate takes the write lock up front, so no other writer gets in between the row update,
  // the delete and the inserts; every early return below leaves before the commit.
  auto tx = catalog::Transaction::begin(*db, catalog::TransactionMode::Immediate);
  if (!tx) return std::unexpected(database_text(tx.error()));

  // Defaults for agents that report nothing: an empty format is stored as "webp" and a quality of
  // 0 as 1.
  const std::string thumbnail_format = state.thumbnail_format().empty() ? "webp" : state.thumbnail_format();
  const std::int64_t thumbnail_quality = state.thumbnail_quality() == 0 ? 1 : state.thumbnail_quality();
  const std::string bin_folders = serialize_bin_folders(agent_bin_folders(state.bin_folders()));
  auto stored = catalog::run_cached(
      *db, kStoreState, agent_id, state.name(), state.hostname(), state.os(), state.architecture(),
      state.agent_version(), as_stored(state.data_version()), state.scan_state(), now, sent, received,
      static_cast<std::int64_t>(state.protocol().min()), static_cast<std::int64_t>(state.protocol().max()),
      thumbnail_format, thumbnail_quality, state.database_version(), state.database_migration(),
      std::int64_t{state.paused()}, std::int64_t{state.dino_enabled()}, std::int64_t{state.timing_logs()},
      std::int64_t{state.fast_mode()}, bin_folders);
  if (!stored) return std::unexpected(database_text(stored.error()));
  if (auto cleared = catalog::run_cached(*db, kDeleteFolders, agent_id); !cleared) {
    return std::unexpected(database_text(cleared.error()));
  }
  for (const pb::RemoteFolder& folder : folders.folders()) {
    nlohmann::json roots = nlohmann::json::array();
    // Access roots are stored as JSON array text, e.g. roots "/a" and "/b" become ["/a","/b"].
    for (const std::string& root : folder.suggested_access_roots()) roots.push_back(root);
    const std::optional<std::string> stats =
        folder.has_stats() ? std::optional<std::string>(folder_stats_json(folder.stats())) : std::nullopt;
    // An empty folder scan state is stored as "idle", and stats_json is filled only when the agent
    // sent stats.
    auto inserted = catalog::run_cached(
        *db, kStoreFolder, agent_id, folder.folder_id(), folder.path(), folder.label(), json_text(roots),
        as_stored(folder.scan_interval_seconds()), folder.last_scanned_at(), as_stored(folder.data_version()),
        folder.scan_state().empty() ? std::string("idle") : folder.scan_state(), unless_empty(folder.volume_uuid()),
        unless_empty(folder.volume_label()), unless_empty(folder.volume_kind()), folder.catalog_source_id(), stats);
    if (!inserted) return std::unexpected(database_text(inserted.error()));
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(database_text(committed.error()));
  return {};
}

// Removal errors, a missing file included, are swallowed; this is used for key-file cleanup, where
// a failed removal must not replace the real outcome.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// A new key and certificate for the console id, saved in one update that
// must find the agent's row; the old key file goes once that is committed.
// Fails with the cause of the failure (without the note's prefix).
std::expected<void, std::string> renew_certificate(const SyncContext& context, AgentControlClient& client,
                                                   std::string_view agent_id, const AgentConnectionFacts& facts) {
  // A fresh key pair and CSR on every renewal; the private key stays in memory until it is written
  // below.
  auto identity = make_console_key_request(facts.console_id);
  if (!identity) return std::unexpected(std::move(identity.error()));
  pb::RenewCertificateRequest request;
  request.set_console_id(facts.console_id);
  request.set_protocol(kConsoleProtocol);
  request.set_csr_pem(identity->csr_pem);
  auto answer = client.renew_certificate(request);
  if (!answer) return std::unexpected(protocol::status_text(answer.error()));
  // A certificate that is already expired by the wall clock is refused before anything is written
  // to disk or to the database.
  if (answer->expires_at() <= base::unix_secs_of(context.clocks.wall)) {
    return std::unexpected(std::string(kRenewedAlreadyExpired));
  }

  // A random UUID in the name keeps the new key from overwriting the key still in use, e.g.
  // "c7-<uuid>.key.pem" for console id "c7".
  const std::string file_name = facts.console_id + "-" + base::new_uuid_v4() + ".key.pem";
  auto key_path = write_agent_key(context.data_folder, file_name, identity->private_key_der);
  if (!key_path) return std::unexpected(std::move(key_path.error()));

  auto saved = [&]() -> std::expected<void, std::string> {
    auto db = open_controller_db(context.data_folder);
    if (!db) return std::unexpected(std::move(db.error()));
    auto tx = catalog::Transaction::begin(*db, catalog::TransactionMode::Immediate);
    if (!tx) return std::unexpected(database_text(tx.error()));
    auto stored = catalog::run_cached(*db, kStoreRenewal, agent_id, answer->client_certificate_pem(),
                                      answer->expires_at(), key_path->string(),
                                      static_cast<std::int64_t>(request.ByteSizeLong()),
                                      static_cast<std::int64_t>(answer->ByteSizeLong()));
    if (!stored) return std::unexpected(database_text(stored.error()));
    // Zero changed rows means the agent's row was deleted while the renewal was in flight, so the
    // save fails before the commit.
    if (db->changes() != 1) return std::unexpected(std::string(kAgentDisappearedDuringRenewal));
    if (auto committed = tx->commit(); !committed) return std::unexpected(database_text(committed.error()));
    return {};
  }();
  // On any save failure the freshly written key file is deleted, so no unused key is left on disk.
  if (!saved) {
    remove_quietly(*key_path);
    return saved;
  }
  // The previous key file is removed only after the new path is committed. It is never removed
  // when none was recorded or when it is the same path.
  if (!facts.key_path.empty() && std::filesystem::path(facts.key_path) != *key_path) remove_quietly(facts.key_path);
  return {};
}

}  // namespace

// Accepts when the console's single protocol version lies inside the agent's range. With a console
// version of 4, range 2..5 passes, and 5..7 fails with "agent protocol 5..=7 is incompatible with
// console protocol 4..=4". A missing range gives its own error.
std::expected<void, std::string> check_protocol_range(const pb::ProtocolRange* range) {
  if (range == nullptr) return std::unexpected(std::string(kNoProtocolRange));
  if (range->min() > kConsoleProtocol || range->max() < kConsoleProtocol) {
    return std::unexpected(fmt::format("agent protocol {}..={} is incompatible with console protocol {}..={}",
                                       range->min(), range->max(), kConsoleProtocol, kConsoleProtocol));
  }
  return {};
}

// Builds the stats_json column text: counts as numbers, hash stages as an array of stage objects,
// and metadata and thumbnails as null when the agent sent none.
std::string folder_stats_json(const pb::FolderStats& stats) {
  nlohmann::json hashes = nlohmann::json::array();
  for (const pb::StageCount& stage : stats.hashes()) hashes.push_back(stage_count_to_json(stage));
  // nlohmann::json keeps object keys sorted, which is the stored order.
  nlohmann::json out = nlohmann::json::object();
  out["bytes"] = stats.bytes();
  out["files"] = stats.files();
  out["hashes"] = std::move(hashes);
  out["metadata"] = stats.has_metadata() ? stage_count_to_json(stats.metadata()) : nlohmann::json(nullptr);
  out["photos"] = stats.photos();
  out["thumbnails"] = stats.has_thumbnails() ? stage_count_to_json(stats.thumbnails()) : nlohmann::json(nullptr);
  out["videos"] = stats.videos();
  return json_text(out);
}

SyncOutcome sync_agent(const SyncContext& context, std::string_view agent_id) {
  AgentConnectionFacts facts;
  {
    // The database handle lives only in this block, so no connection is kept open during the
    // network calls that follow.
    auto db = open_controller_db(context.data_folder);
    if (!db) return std::unexpected(std::move(db.error()));
    auto loaded = load_agent_connection(*db, agent_id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    facts = std::move(*loaded);
  }

  // The client certificate is presented, so the sync authenticates as this console; each call is
  // bounded by kCheckCallLimit.
  auto connection = connect_agent(facts, ConnectOptions{.call_time_limit = kCheckCallLimit,
                                                        .present_client_certificate = true});
  if (!connection) return std::unexpected(std::move(connection.error()));
  AgentControlClient client(std::move(*connection));

  pb::StateRequest state_request;
  state_request.set_console_id(facts.console_id);
  state_request.set_protocol(kConsoleProtocol);
  // Tells the agent which data version the console already holds.
  state_request.set_known_data_version(facts.data_version);
  auto state = client.get_state(state_request);
  if (!state) return std::unexpected(protocol::status_text(state.error()));
  // Runs before list_folders, so an incompatible agent is rejected without a second call and with
  // nothing stored.
  if (auto compatible = check_protocol_range(state->has_protocol() ? &state->protocol() : nullptr); !compatible) {
    return std::unexpected(std::move(compatible.error()));
  }

  pb::FolderRequest folder_request;
  folder_request.set_console_id(facts.console_id);
  folder_request.set_protocol(kConsoleProtocol);
  auto folders = client.list_folders(folder_request);
  if (!folders) return std::unexpected(protocol::status_text(folders.error()));

  // The traffic counted is the serialized protobuf size of both requests and both answers, not
  // bytes on the wire.
  const std::int64_t sent = static_cast<std::int64_t>(state_request.ByteSizeLong() + folder_request.ByteSizeLong());
  const std::int64_t received = static_cast<std::int64_t>(state->ByteSizeLong() + folders->ByteSizeLong());
  if (auto stored = store_state_and_folders(context.data_folder, agent_id, *state, *folders,
                                            base::unix_secs_of(context.clocks.wall), sent, received);
      !stored) {
    return std::unexpected(std::move(stored.error()));
  }

  SyncSuccess success;
  // Renews when the stored certificate expires within kRenewalWindow of now, or has already
  // expired. With a window of 100 and now at 1000, an expiry of 1100 renews and 1101 does not.
  if (facts.client_cert_expires_at <= base::unix_secs_of(context.clocks.wall) + kRenewalWindow) {
    // A renewal failure does not fail the sync, since the state is already stored. The cause is
    // saved to last_error behind kRenewalFailedPrefix.
    if (auto renewed = renew_certificate(context, client, agent_id, facts); !renewed) {
      std::string note = std::string(kRenewalFailedPrefix) + renewed.error();
      auto db = open_controller_db(context.data_folder);
      if (!db) return std::unexpected(std::move(db.error()));
      if (auto noted = catalog::run_cached(*db, kStoreRenewalNote, agent_id, note); !noted) {
        return std::unexpected(database_text(noted.error()));
      }
      // The check overwrites last_error with its own outcome: the note
      // travels with the success so it stays the agent's message.
      success.renewal_note = std::move(note);
    }
  }

  // Scan dispatch is optional and reuses the open client. Its failure fails the sync even though
  // the state and any renewal are already saved.
  if (context.dispatch_scans) {
    if (auto dispatched = context.dispatch_scans(client, agent_id, facts.console_id); !dispatched) {
      return std::unexpected(std::move(dispatched.error()));
    }
  }

  // Managed agents, and contexts without a local_folders callback, skip the ownership warning and
  // keep whatever is stored.
  if (is_managed_agent(context.data_folder, agent_id) || !context.local_folders) return success;
  auto answer = context.local_folders();
  if (!answer) return success;  // the link is down: the warning stays as it was
  // An absent warning is written too, replacing any earlier one.
  const std::optional<std::string> warning = owner_warning(*answer, agent_id);
  auto db = open_controller_db(context.data_folder);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto stored = catalog::run_cached(*db, kStoreWarning, agent_id, warning); !stored) {
    return std::unexpected(database_text(stored.error()));
  }
  return success;
}

// The returned callbacks hold pointers to clocks.wall and clocks.steady and a reference to state,
// so both must outlive every call of steps.sync and steps.map_local_folders.
AgentCheckSteps agent_check_steps(AppState& state, const CheckClocks& clocks) {
  AgentCheckSteps steps;
  // local_folders asks the local link for its folders with no arguments; dispatch_scans copies the
  // data folder but reads the clocks through pointers at each call.
  SyncContext context{
      .data_folder = state.data_dir,
      .clocks = clocks,
      .local_folders = [] { return local_call("folders", {}, nlohmann::json::object()); },
      .dispatch_scans =
          [data_folder = state.data_dir, wall = &clocks.wall, steady = &clocks.steady](
              AgentControlClient& client, std::string_view agent_id, std::string_view console_id) {
            return dispatch_scan_commands(data_folder, agent_id, console_id, client, DispatchClocks{*wall, *steady});
          }};
  // Captures the context by copy; each call still opens fresh database connections through
  // sync_agent.
  steps.sync = [context](std::string_view agent_id) { return sync_agent(context, agent_id); };
  steps.map_local_folders = [&state](std::string_view agent_id) {
    return map_local_agent_folders(state.data_dir, state.gate(), read_library_paths(state), agent_id);
  };
  return steps;
}

std::expected<void, std::string> check_paired_agent(AppState& state, std::string_view agent_id,
                                                    const CheckClocks& clocks) {
  // The steps are built inside this call, so clocks outlives the whole check_agent run that uses
  // them.
  return check_agent(state.data_dir, agent_id, agent_check_steps(state, clocks), clocks);
}

}  // namespace morvane::desktop
