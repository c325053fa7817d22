// The payload of the `job-progress` event: where a long desktop job stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace morvane::desktop {

struct JobProgress {
  std::string job;
  std::string phase;
  std::optional<std::string> message;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const JobProgress&) const = default;
};

// A record without a message.
JobProgress job_progress(std::string_view job, std::string_view phase, std::uint64_t done, std::uint64_t total);

// {"job", "phase", "message" (null when absent), "done", "total"}.
nlohmann::json job_progress_json(const JobProgress& progress);

}  // namespace morvane::desktop
