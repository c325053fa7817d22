// The loopback bridge: an HTTP server on 127.0.0.1 that carries the page's
// command calls (POST /ipc/<name>), the backend's events (GET /events, as
// server-sent events) and the page itself, behind the guard of
// bridge_guard.h.
//
// Binding and serving are separate steps, so the program can take its port
// (and fail early) before the set-up hook runs, and answer only once the
// hook is done; connections made in between wait in the listener's queue.
// Each connection is served on a thread of a pool that grows with demand,
// so streams and calls that wait on long tasks never hold up a quick
// command.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "morvane/desktop/bridge/bridge_guard.h"
#include "morvane/desktop/bridge/event_hub.h"
#include "morvane/desktop/bridge/invoke.h"

namespace morvane::desktop {

struct BridgeOptions {
  // The largest request body.
  std::size_t max_body = 32u << 20;
  // Arrays and objects inside one another in a call's JSON arguments.
  std::size_t max_json_depth = 128;
  // Connections served at once; more wait for a thread.
  std::size_t max_threads = 256;
};

// Receives every call that passed the guard and decoding, on a connection's
// thread; the call's channel must answer some time (dropping it answers
// with an error).
using InvokeSink = std::function<void(Invoke)>;

class BridgeServer {
 public:
  // Binds 127.0.0.1 on a port the system picks, without SO_REUSEPORT, and
  // makes this run's token.
  static std::expected<std::unique_ptr<BridgeServer>, std::string> bind(const BridgeOptions& options = {});
  // Stops (see stop) if still serving.
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  const BridgeSecret& secret() const;
  // http://127.0.0.1:<port>/?token=<token>
  std::string address() const { return secret().address(); }

  // Starts answering. `events` must outlive the server.
  std::expected<void, std::string> serve(InvokeSink sink, EventHub& events);

  // Stops taking connections, answers calls still waiting for a command
  // with 503, and waits up to `bound` for every connection to end. False
  // when some connection was still busy at the bound (it is left to end by
  // itself; the program exits without it).
  bool stop(std::chrono::milliseconds bound);

  struct Impl;

 private:
  explicit BridgeServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::desktop
