/*
 * Pairs this console with a remote agent and maintains the stored agent records. pair_agent
 * normalizes the typed endpoint, settles the connection kind, parses the pinned fingerprint,
 * creates a fresh console id and key request, connects without a client certificate and enrolls
 * with the pair code; the answer must carry a compatible protocol range. It then writes the
 * private key, upserts the registration in one immediate transaction, removes any earlier key file
 * the row named, records a pairing event and checks the agent before returning its listed record.
 * Deleting a record also removes the key file its row named.
 */
#include "morvane/desktop/agents/agent_pairing.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <climits>
#include <system_error>

#include <sqlite3.h>

#include "morvane/base/crypto/uuid.h"
#include "morvane/base/text/utf8.h"
#include "morvane/desktop/agents/agent_connection.h"
#include "morvane/desktop/agents/agent_control_client.h"
#include "morvane/desktop/agents/agent_endpoint.h"
#include "morvane/desktop/agents/agent_events.h"
#include "morvane/desktop/agents/agent_key_file.h"
#include "morvane/desktop/agents/agent_sync.h"
#include "morvane/desktop/agents/console_key_request.h"
#include "morvane/desktop/agents/controller_errors.h"
#include "morvane/desktop/library/library_folder.h"
#include "morvane/desktop/state/app_state.h"
#include "morvane/protocol/transport/fingerprint.h"
#include "morvane/protocol/transport/status_text.h"

namespace morvane::desktop {
namespace {

// Normalized endpoints always carry this scheme, and endpoint_host strips it before finding the
// host.
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kLocalSuffix = ".local";

constexpr std::string_view kReadKeyPath = "SELECT key_path FROM agents WHERE agent_id=?1";
constexpr std::string_view kDeleteAgent = "DELETE FROM agents WHERE agent_id=?1";
constexpr std::string_view kReadManaged = "SELECT managed FROM agents WHERE agent_id=?1";
// A new row starts 'offline' with the schema's defaults; a row that exists
// keeps its history, counters and reported settings and takes the new
// identity.
constexpr std::string_view kStoreRegistration =
    "INSERT INTO agents(agent_id,console_id,name,connection_kind,endpoint,fingerprint,ca_cert_pem,client_cert_pem,"
    "client_cert_expires_at,key_path,protocol_min,protocol_max,created_at,managed) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) "
    "ON CONFLICT(agent_id) DO UPDATE SET console_id=excluded.console_id,name=excluded.name,"
    "connection_kind=excluded.connection_kind,managed=excluded.managed,endpoint=excluded.endpoint,"
    "fingerprint=excluded.fingerprint,ca_cert_pem=excluded.ca_cert_pem,client_cert_pem=excluded.client_cert_pem,"
    "client_cert_expires_at=excluded.client_cert_expires_at,key_path=excluded.key_path,"
    "protocol_min=excluded.protocol_min,protocol_max=excluded.protocol_max,status='offline',last_error=NULL";

// The key path the agent's row names now, none without a row.
std::expected<std::optional<std::string>, std::string> stored_key_path(catalog::Database& db,
                                                                       std::string_view agent_id) {
  auto stmt = db.prepare(kReadKeyPath);
  if (!stmt) return std::unexpected(database_text(stmt.error()));
  stmt->bind(1, agent_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(database_text(row.error()));
  // No row is not an error: the agent is new, so there is no earlier key.
  if (!*row) return std::optional<std::string>();
  auto path = stmt->get<std::string>(0);
  if (!path) return std::unexpected(database_text(path.error()));
  return std::optional<std::string>(std::move(*path));
}

// Gathers every value the registration upsert binds.
struct Registration {
  std::string agent_id;
  std::string console_id;
  std::string name;
  std::string connection_kind;
  std::string endpoint;
  std::string fingerprint;
  // Not owned: pair_agent points it at its local enroll answer, which lives for the whole call.
  const pb::EnrollResponse* answer = nullptr;
  std::string key_path;
  std::int64_t created_at = 0;
  bool managed = false;
};

// Writes the row and answers the key path it named before, when that was
// another file: the earlier pairing's key, which nothing reads any more.
std::expected<std::optional<std::string>, std::string> store_registration(const std::filesystem::path& data_folder,
                                                                          const Registration& r) {
  auto db = open_controller_db(data_folder);
  if (!db) return std::unexpected(std::move(db.error()));
  // The immediate transaction takes SQLite's write lock before the old key path is read, so that
  // read and the upsert see the same row.
  auto tx = catalog::Transaction::begin(*db, catalog::TransactionMode::Immediate);
  if (!tx) return std::unexpected(database_text(tx.error()));
  auto previous = stored_key_path(*db, r.agent_id);
  if (!previous) return std::unexpected(std::move(previous.error()));
  auto stored = catalog::run_cached(
      *db, kStoreRegistration, r.agent_id, r.console_id, r.name, r.connection_kind, r.endpoint, r.fingerprint,
      r.answer->ca_certificate_pem(), r.answer->client_certificate_pem(),
      static_cast<std::int64_t>(r.answer->client_certificate_expires_at()), r.key_path,
      static_cast<std::int64_t>(r.answer->protocol().min()), static_cast<std::int64_t>(r.answer->protocol().max()),
      r.created_at, static_cast<std::int64_t>(r.managed ? 1 : 0));
  if (!stored) return std::unexpected(database_text(stored.error()));
  if (auto committed = tx->commit(); !committed) return std::unexpected(database_text(committed.error()));
  // A path equal to the new one is the fresh key itself and is never handed back for removal.
  if (*previous && **previous != r.key_path) return previous;
  return std::optional<std::string>();
}

}  // namespace

std::expected<std::string, std::string> normalize_agent_endpoint(std::string_view typed) {
  std::string_view text = base::trim_unicode_whitespace(typed);
  while (text.ends_with('/')) text.remove_suffix(1);
  std::string endpoint = text.starts_with(kHttps) ? std::string(text) : std::string(kHttps) + std::string(text);
  if (auto parsed = parse_agent_endpoint(endpoint); !parsed) {
    return std::unexpected(std::string(kInvalidEndpointPrefix) + parsed.error());
  }
  return endpoint;
}

std::string endpoint_host(std::string_view normalized_endpoint) {
  std::string_view rest = normalized_endpoint.starts_with(kHttps) ? normalized_endpoint.substr(kHttps.size())
                                                                  : normalized_endpoint;
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find(']')));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Names are not resolved, so no host name other than localhost ever counts as loopback. Any
// 127.x.x.x address and any IPv6 loopback spelling do count.
bool is_loopback_host(std::string_view host) {
  if (host == "::1" || base::ascii_lower(host) == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// With no kind given, loopback hosts default to local and all others to network. A given kind must
// be one of the two, and local is refused for a non-loopback host while network is allowed for any
// host.
std::expected<std::string, std::string> pairing_connection_kind(const std::optional<std::string>& given,
                                                                std::string_view host) {
  const bool loopback = is_loopback_host(host);
  if (!given) return std::string(loopback ? kConnectionLocal : kConnectionNetwork);
  if (*given != kConnectionLocal && *given != kConnectionNetwork) {
    return std::unexpected(std::string(kBadConnectionKind));
  }
  if (*given == kConnectionLocal && !loopback) return std::unexpected(std::string(kLocalNeedsLoopback));
  return *given;
}

// A non-blank given name wins as typed, without trimming. Otherwise the host name, with every
// trailing .local removed, follows the prefix; for example "mac.local.local" gives the prefix plus
// "mac". With no host name, or nothing left after stripping, the fallback name is used.
std::string pairing_console_name(const std::optional<std::string>& given,
                                 const std::optional<std::string>& host_name) {
  if (given && !base::trim_unicode_whitespace(*given).empty()) return *given;
  if (!host_name) return std::string(kFallbackConsoleName);
  // A host name is not always valid UTF-8; the agent stores the name as text.
  std::string_view host = *host_name;
  while (host.ends_with(kLocalSuffix)) host.remove_suffix(kLocalSuffix.size());
  if (host.empty()) return std::string(kFallbackConsoleName);
  return std::string(kConsoleNamePrefix) + base::utf8_lossy(host);
}

// The buffer is zero-filled and one byte longer than the length gethostname is given, so the
// result always ends in a NUL.
std::optional<std::string> physical_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

std::expected<RemoteAgent, std::string> pair_agent(AppState& state, const PairAgentRequest& request,
                                                   const PairingOptions& options) {
  const std::filesystem::path& data_folder = state.data_dir;

  auto endpoint = normalize_agent_endpoint(request.endpoint);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto kind = pairing_connection_kind(request.connection_kind, endpoint_host(*endpoint));
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto pinned = protocol::parse_fingerprint_hex(request.fingerprint);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  // Re-encoding the parsed bytes makes the stored text depend only on the fingerprint, not on how
  // it was typed.
  const std::string fingerprint = protocol::fingerprint_hex(*pinned);

  // Each pairing gets a new console id, which also names the key file, so a re-pair writes a new
  // file instead of overwriting the earlier key.
  const std::string console_id = base::new_uuid_v4();
  auto identity = make_console_key_request(console_id);
  if (!identity) return std::unexpected(std::move(identity.error()));

  AgentConnectionFacts facts;
  facts.console_id = console_id;
  facts.endpoint = *endpoint;
  facts.fingerprint = fingerprint;
  // The console has no client certificate until enrollment answers, so this first connection
  // presents none.
  auto connection = connect_agent(facts, ConnectOptions{.call_time_limit = kCheckCallLimit,
                                                        .present_client_certificate = false});
  if (!connection) return std::unexpected(std::move(connection.error()));
  AgentControlClient client(std::move(*connection));

  // An injected host_name function takes the place of the machine's real host name.
  const auto host_name = options.host_name ? options.host_name() : physical_host_name();
  pb::EnrollRequest enroll;
  enroll.set_token(std::string(base::trim_unicode_whitespace(request.pair_code)));
  enroll.set_console_id(console_id);
  enroll.set_console_name(pairing_console_name(request.console_name, host_name));
  enroll.set_csr_pem(identity->csr_pem);
  auto answer = client.enroll(enroll);
  if (!answer) return std::unexpected(protocol::status_text(answer.error()));

  // A missing protocol range is passed as null for check_protocol_range to judge. Nothing is
  // written to disk or the database until this check passes.
  if (auto compatible = check_protocol_range(answer->has_protocol() ? &answer->protocol() : nullptr); !compatible) {
    return std::unexpected(std::move(compatible.error()));
  }

  // The key is written before the row, so the row never names a key file that was not written.
  auto key_path = write_agent_key(data_folder, console_id + ".key.pem", identity->private_key_der);
  if (!key_path) return std::unexpected(std::move(key_path.error()));

  Registration registration{.agent_id = answer->agent_id(),
                            .console_id = console_id,
                            .name = answer->agent_name(),
                            .connection_kind = *kind,
                            .endpoint = *endpoint,
                            .fingerprint = fingerprint,
                            .answer = &*answer,
                            .key_path = key_path->string(),
                            .created_at = base::unix_secs_of(options.clocks.wall),
                            .managed = request.managed};
  auto earlier_key = store_registration(data_folder, registration);
  if (!earlier_key) return std::unexpected(std::move(earlier_key.error()));
  // Removing the replaced key is best effort and its error is ignored, since the new registration
  // is already committed.
  if (*earlier_key) {
    std::error_code ignored;
    std::filesystem::remove(**earlier_key, ignored);
  }

  {
    // A short-lived connection records the pair event, and the block closes it before the check
    // runs.
    auto db = open_controller_db(data_folder);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto event = insert_agent_event(*db, registration.agent_id, kEventPair, true, 0, 0,
                                        "paired with " + registration.name, options.clocks.wall);
        !event) {
      return std::unexpected(std::move(event.error()));
    }
  }

  // A failed first check fails this call, but the registration and the event stay stored.
  if (auto checked = check_paired_agent(state, registration.agent_id, options.clocks); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  auto db = open_controller_db(data_folder);
  if (!db) return std::unexpected(std::move(db.error()));
  // Reading the agent back through list_agents gives it the same fields, counts and folders as any
  // listed agent, with attachments for the current library folder.
  auto agents = list_agents(*db, path_text(read_library_paths(state).folder));
  if (!agents) return std::unexpected(std::move(agents.error()));
  for (auto& agent : *agents) {
    if (agent.id == registration.agent_id) return std::move(agent);
  }
  // Reached only when the agent's row is gone by the time the list is read again.
  return std::unexpected(std::string(kNotPersisted));
}

// Reads the key path before deleting the row, because the path is gone once the row is. A missing
// row still succeeds and removes nothing, and file removal is best effort.
std::expected<void, std::string> delete_agent_record(const std::filesystem::path& data_folder,
                                                     std::string_view agent_id) {
  auto db = open_controller_db(data_folder);
  if (!db) return std::unexpected(std::move(db.error()));
  auto key_path = stored_key_path(*db, agent_id);
  if (!key_path) return std::unexpected(std::move(key_path.error()));
  if (auto deleted = catalog::run_cached(*db, kDeleteAgent, agent_id); !deleted) {
    return std::unexpected(database_text(deleted.error()));
  }
  if (*key_path) {
    std::error_code ignored;
    std::filesystem::remove(**key_path, ignored);
  }
  return {};
}

std::expected<void, std::string> delete_agent_record(const AppState& state, std::string_view agent_id) {
  return delete_agent_record(state.data_dir, agent_id);
}

// Every open, prepare or step failure and a missing agent answer false, the same as an unmanaged
// agent.
bool is_managed_agent(const std::filesystem::path& data_folder, std::string_view agent_id) {
  auto db = open_controller_db(data_folder);
  if (!db) return false;
  auto stmt = db->prepare(kReadManaged);
  if (!stmt) return false;
  stmt->bind(1, agent_id);
  auto row = stmt->step();
  if (!row || !*row) return false;
  // Only an integer answers; NULL, text, a real or a blob are read failures.
  if (stmt->column_type(0) != SQLITE_INTEGER) return false;
  return stmt->column_int64(0) != 0;
}

bool is_managed_agent(const AppState& state, std::string_view agent_id) {
  return is_managed_agent(state.data_dir, agent_id);
}

}  // namespace morvane::desktop
