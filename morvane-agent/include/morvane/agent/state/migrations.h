// The agent's two lists of schema scripts, applied by the catalogue's
// migration runner: the four of agent.sqlite, and the three the agent adds
// to its own catalogue after the catalogue engine's ten (never applied to a
// desktop library).
#pragma once

#include <span>

#include "morvane/catalog/database/migrations.h"

namespace morvane::agent {

std::span<const catalog::Migration> agent_state_migrations();
std::span<const catalog::Migration> agent_catalog_migrations();

}  // namespace morvane::agent
