// A SQLite file system layer for tests that forwards everything to the
// default one except the clock: julianday('now') reads the time the test
// set, so versions stamped from the clock are known in advance without
// sleeping. A database uses it when opened as file:<path>?vfs=morvane_test_clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

namespace morvane::agent::testing {

class ClockVfs {
 public:
  static constexpr const char* kName = "morvane_test_clock";

  // Registers the layer once per process (not as the default).
  static ClockVfs& instance();

  void set_unix_ms(std::int64_t ms) { unix_ms_.store(ms); }
  void advance_ms(std::int64_t ms) { unix_ms_.fetch_add(ms); }
  std::int64_t unix_ms() const { return unix_ms_.load(); }

  // The URI that opens `db` through this layer.
  static std::string uri(const std::filesystem::path& db);

 private:
  ClockVfs();
  std::atomic<std::int64_t> unix_ms_{1'700'000'000'000};
};

}  // namespace morvane::agent::testing
