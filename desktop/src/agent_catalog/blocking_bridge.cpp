/*
 * Marks a thread as inside a blocking agent call, so inside_agent_call() can tell. Nesting on the
 * same thread ends the process.
 */
#include "morvane/desktop/agent_catalog/blocking_bridge.h"

#include <cstdio>
#include <cstdlib>

#include "morvane/desktop/local_link/local_link.h"

namespace morvane::desktop {
namespace {

// thread_local gives each thread its own flag. The mark's constructor sets it and its destructor
// clears it.
thread_local bool g_inside_call = false;

}  // namespace

bool inside_agent_call() { return g_inside_call; }

namespace bridge_detail {

BridgeCallMark::BridgeCallMark() {
  require_blocking_thread("block_on_agent_call");
  // A second mark on one thread prints a fatal line and aborts instead of nesting.
  if (g_inside_call) {
    std::fputs("fatal: block_on_agent_call on a thread that is already inside a bridge call\n", stderr);
    std::abort();
  }
  g_inside_call = true;
}

BridgeCallMark::~BridgeCallMark() { g_inside_call = false; }

}  // namespace bridge_detail

}  // namespace morvane::desktop
