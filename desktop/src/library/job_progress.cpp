/*
 * Builds progress records for long-running jobs and turns them into JSON objects with job, phase,
 * message, done and total; an absent message becomes JSON null.
 */
#include "morvane/desktop/library/job_progress.h"

#include <nlohmann/json.hpp>

namespace morvane::desktop {

// The message starts empty, so its JSON form is null until one is set.
JobProgress job_progress(std::string_view job, std::string_view phase, std::uint64_t done, std::uint64_t total) {
  return JobProgress{std::string(job), std::string(phase), std::nullopt, done, total};
}

nlohmann::json job_progress_json(const JobProgress& progress) {
  return {{"job", progress.job},
          {"phase", progress.phase},
          {"message", progress.message ? nlohmann::json(*progress.message) : nlohmann::json(nullptr)},
          {"done", progress.done},
          {"total", progress.total}};
}

}  // namespace morvane::desktop
