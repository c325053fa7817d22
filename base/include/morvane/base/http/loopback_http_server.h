// What the programs' loopback HTTP servers (the agent's console, the
// desktop's bridge) share on cpp-httplib: connections served on a pool that
// grows with demand, so a request that waits (for a lock, a long command,
// an event stream) never holds up the others; a listener without
// SO_REUSEPORT that stays out of children; and a listener that can be
// closed before it ever listened.
//
// Header-only: a user links morvane_dep_httplib itself.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstddef>
#include <functional>

#include "morvane/base/executor/executor.h"

namespace morvane::base {

class PoolTaskQueue final : public httplib::TaskQueue {
 public:
  explicit PoolTaskQueue(std::size_t max_threads) : pool_(0, max_threads) {}
  void enqueue(std::function<void()> fn) override {
    // With no thread at all the connection is served here rather than lost
    // with its socket.
    if (!pool_.post(fn)) fn();
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  BlockingPool pool_;
};

class LoopbackHttpServer final : public httplib::Server {
 public:
  // IPv4, no SO_REUSEPORT (a port taken by another program must fail at
  // bind), close-on-exec, at most `max_threads` connections served at once.
  explicit LoopbackHttpServer(std::size_t max_threads) {
    set_socket_options([](socket_t sock) { ::fcntl(sock, F_SETFD, FD_CLOEXEC); });
    set_address_family(AF_INET);
    const std::size_t threads = std::max<std::size_t>(max_threads, 1);
    new_task_queue = [threads] { return new PoolTaskQueue(threads); };
  }

  // httplib closes its listener only once it is listening; a start that
  // fails before then closes it here.
  void close_unused_listener() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
  }
};

}  // namespace morvane::base
