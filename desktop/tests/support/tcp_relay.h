// A TCP relay on a loopback port in front of another loopback port, for
// tests that break connections on purpose: each accepted connection is
// passed through both ways until either side closes, unless it was armed to
// be cut once a given number of bytes has gone from the server to the
// client. Cuts are armed for the next connections accepted, in order.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morvane::desktop::testing {

// A constructor that binds the listener and starts an accepting thread, which starts one pumping
// thread per accepted connection; the destructor stops them all and waits for them.
class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left zero, so the kernel picks a free one, read back by getsockname below.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&in), &length);
    port_ = ntohs(in.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;
  ~TcpRelay() {
    // Every loop polls with a 50 ms timeout, so each sees the stop flag within about that time,
    // even on idle connections.
    stop_.store(true);
    // The accepting thread is joined before the pumps are taken, so no pump can be added after the
    // swap.
    accepter_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mutex_);
      pumps.swap(pumps_);
    }
    for (auto& pump : pumps) pump.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }

  // The next connections accepted are cut after passing these many bytes
  // towards the client, one number per connection.
  void cut_next_connections(std::vector<std::size_t> after_bytes) {
    std::lock_guard lock(mutex_);
    cuts_armed_.insert(cuts_armed_.end(), after_bytes.begin(), after_bytes.end());
  }
  std::size_t cuts_made() const { return cuts_made_.load(); }
  std::size_t connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stop_.load()) {
      pollfd wait{listener_, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in.sin_port = htons(upstream_port_);
      // When the upstream refuses, the client is dropped, and the connection neither counts nor
      // uses up an armed cut.
      if (::connect(server, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      ++connections_;
      std::lock_guard lock(mutex_);
      std::optional<std::size_t> cut;
      if (!cuts_armed_.empty()) {
        cut = cuts_armed_.front();
        cuts_armed_.pop_front();
      }
      pumps_.emplace_back([this, client, server, cut] { pump(client, server, cut); });
    }
  }

  void pump(int client, int server, std::optional<std::size_t> cut) {
    std::size_t downstream = 0;
    char buffer[16384];
    bool open = true;
    while (open && !stop_.load()) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      // Side 0 carries client to server, side 1 server to client; only side 1 counts towards a
      // cut.
      for (int side = 0; side < 2 && open; ++side) {
        if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = side == 0 ? client : server;
        const int to = side == 0 ? server : client;
        ssize_t got = ::read(from, buffer, sizeof buffer);
        // A read of 0 (peer closed) or an error ends the connection for both directions.
        if (got <= 0) {
          open = false;
          break;
        }
        if (side == 1 && cut) {
          // The bytes still allowed: with a cut of 100, 60 bytes already passed and 50 just read,
          // room is 40, so 40 are sent and the connection is cut; a cut of 0 sends nothing.
          const std::size_t room = *cut - std::min(*cut, downstream);
          // Reaching the cut exactly also cuts, so the client gets precisely the armed number of
          // bytes before the connection is closed.
          if (static_cast<std::size_t>(got) >= room) {
            (void)::send(to, buffer, room, MSG_NOSIGNAL);
            ++cuts_made_;
            open = false;
            break;
          }
        }
        // Counted as read, before sending, so the next read's room is measured against everything
        // passed so far.
        if (side == 1) downstream += static_cast<std::size_t>(got);
        // send may take only part of the buffer, so it is repeated until all of it has gone or the
        // peer fails.
        for (ssize_t sent = 0; sent < got;) {
          const ssize_t n = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
          if (n <= 0) {
            open = false;
            break;
          }
          sent += n;
        }
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
  }

  std::uint16_t upstream_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  // The three atomics are read by the test thread without the lock; the mutex guards only the
  // armed cuts and the pump threads.
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> cuts_made_{0};
  std::atomic<std::size_t> connections_{0};
  std::mutex mutex_;
  std::deque<std::size_t> cuts_armed_;
  std::thread accepter_;
  std::vector<std::thread> pumps_;
};

}  // namespace morvane::desktop::testing
