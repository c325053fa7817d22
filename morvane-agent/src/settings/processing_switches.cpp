/*
 * Writes all five processing switches in one transaction as "1" or "0", the texts that
 * load_processing_settings reads back. A switch saved as false is therefore stored explicitly and
 * no longer falls back to the default. A failing upsert returns before the commit, so none of this
 * call's switches are committed.
 */
#include "morvane/agent/settings/processing_switches.h"

#include <string_view>
#include <utility>

namespace morvane::agent {

AgentResult<void> save_processing_settings(const AgentStore& store, const ProcessingSettings& settings) {
  return write_agent_db(store, [&](catalog::Database& db) -> AgentResult<void> {
    auto tx = catalog::Transaction::begin(db);
    if (!tx) return fail(tx.error());
    const std::pair<std::string_view, bool> switches[] = {{"processing_paused", settings.processing_paused},
                                                          {"dino_enabled", settings.dino_enabled},
                                                          {"timing_logs", settings.timing_logs},
                                                          {"fast_mode", settings.fast_mode},
                                                          {"change_tracking", settings.change_tracking}};
    for (const auto& [key, on] : switches) {
      if (auto done = catalog::run_cached(
              db, "INSERT INTO agent_meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
              key, std::string_view(on ? "1" : "0"));
          !done) {
        return fail(done.error());
      }
    }
    return from_catalog(tx->commit());
  });
}

}  // namespace morvane::agent
