// How far the agent on this computer has got with each folder of the
// current library: file counts and the progress of metadata reading,
// thumbnails and each hashing step, asked with "pipelines" and handed to
// the page in the agent's order.
//
// Every key is required; other keys are dropped. Counts are unsigned
// integers (no fraction, no sign); "sourceId" any signed 64-bit integer.
// Each record may also come as an array of its values in order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::desktop {

class AppState;

struct Stage {
  std::string name;        // "name"
  std::uint64_t total = 0;   // "total"
  std::uint64_t done = 0;    // "done"
  std::uint64_t failed = 0;  // "failed"

  bool operator==(const Stage&) const = default;
};

struct SourcePipeline {
  std::uint64_t files = 0;   // "files"
  std::uint64_t photos = 0;  // "photos"
  std::uint64_t videos = 0;  // "videos"
  std::uint64_t bytes = 0;   // "bytes"
  Stage metadata;            // "metadata"
  Stage thumbnails;          // "thumbnails"
  std::vector<Stage> hashes; // "hashes", possibly empty

  bool operator==(const SourcePipeline&) const = default;
};

struct SourcePipelineOut {
  std::int64_t source_id = 0;  // "sourceId"
  SourcePipeline pipeline;     // "pipeline"

  bool operator==(const SourcePipelineOut&) const = default;
};

// The agent's whole answer: an array of SourcePipelineOut.
std::expected<std::vector<SourcePipelineOut>, std::string> decode_source_pipelines(const nlohmann::json& answer);

// The page's form: the keys in the order above.
nlohmann::ordered_json pipelines_json(const std::vector<SourcePipelineOut>& pipelines);

// The `library_pipelines` command: reconcile, ask, decode, write.
std::expected<nlohmann::ordered_json, std::string> library_pipelines(AppState& state);

}  // namespace morvane::desktop
