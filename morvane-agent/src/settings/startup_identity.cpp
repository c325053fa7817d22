/*
 * Loads the agent config and, only when the load failed because a setting is missing, writes
 * defaults and loads again. is_missing_setting treats a failure as missing only when it is a
 * database error with the catalogue's no-row code; every other failure is returned unchanged.
 */
#include "morvane/agent/settings/startup_identity.h"

#include "morvane/base/crypto/uuid.h"
#include "morvane/catalog/database/no_row.h"

namespace morvane::agent {

bool is_missing_setting(const AgentError& error) {
  return error.is_database() && error.code() == catalog::kNoRowCode;
}

AgentResult<AgentConfig> load_or_init_agent_config(const AgentStore& store, std::string_view default_name,
                                                   std::string_view default_listen) {
  auto loaded = load_agent_config(store);
  if (loaded || !is_missing_setting(loaded.error())) return loaded;
  return write_agent_db(store, [&](catalog::Database& db) -> AgentResult<AgentConfig> {
    auto tx = catalog::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const std::string new_id = base::new_uuid_v4();
    const std::pair<std::string_view, std::string_view> defaults[] = {{"id", new_id},
                                                                      {"name", default_name},
                                                                      {"listen", default_listen},
                                                                      {"thumbnail_format", "webp"},
                                                                      {"thumbnail_quality", "80"}};
    // INSERT OR IGNORE fills only absent keys, so a partly initialised agent keeps its stored id,
    // name and other values, and the fresh UUID is stored only when no id exists. This differs
    // from init_agent_identity, which overwrites name and listen.
    for (const auto& [key, value] : defaults) {
      if (auto done = catalog::run_cached(db, "INSERT OR IGNORE INTO agent_meta(key,value) VALUES(?1,?2)", key, value);
          !done) {
        return fail(done.error());
      }
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return load_agent_config(store);  // still under the lock
  });
}

}  // namespace morvane::agent
