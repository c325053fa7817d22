#include "support/clock_vfs.h"

#include <sqlite3.h>

#include <cstdlib>

namespace morvane::agent::testing {
namespace {

// Milliseconds from the Julian day epoch to 1970-01-01.
constexpr std::int64_t kUnixEpochJulianMs = 210866760000000;

sqlite3_vfs g_vfs;

int current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  *out = ClockVfs::instance().unix_ms() + kUnixEpochJulianMs;
  return SQLITE_OK;
}

int current_time(sqlite3_vfs*, double* out) {
  *out = static_cast<double>(ClockVfs::instance().unix_ms() + kUnixEpochJulianMs) / 86400000.0;
  return SQLITE_OK;
}

}  // namespace

ClockVfs::ClockVfs() {
  // The default layer's table with the clock replaced; its methods read
  // only the table's own fields, which the copy keeps.
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) std::abort();
  g_vfs = *base;
  g_vfs.zName = kName;
  g_vfs.pNext = nullptr;
  g_vfs.xCurrentTime = current_time;
  if (g_vfs.iVersion >= 2) g_vfs.xCurrentTimeInt64 = current_time_int64;
  if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) std::abort();
}

ClockVfs& ClockVfs::instance() {
  static ClockVfs vfs;
  return vfs;
}

std::string ClockVfs::uri(const std::filesystem::path& db) {
  instance();
  return "file:" + db.string() + "?vfs=" + kName;
}

}  // namespace morvane::agent::testing
