// A published folder's processing summary: its file counts and how far
// metadata, thumbnails, content digests and each fingerprint have come. It
// is kept as compact JSON in pipeline_json of folder_catalog_state and of
// folder_summaries, and carried under "pipeline" in scan progress.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/agent/errors/agent_error.h"
#include "morvane/catalog/processing/hash_rows.h"

namespace morvane::agent {

// One processing step: name, total, done, failed (the scan's hash rows).
using Stage = catalog::HashRow;

struct SourcePipeline {
  std::uint64_t files = 0;
  std::uint64_t photos = 0;
  std::uint64_t videos = 0;
  std::uint64_t bytes = 0;
  Stage metadata;
  Stage thumbnails;
  std::vector<Stage> hashes;  // "blake3" first, then one per fingerprint algorithm

  friend bool operator==(const SourcePipeline&, const SourcePipeline&) = default;
};

// No white space; keys in the order files, photos, videos, bytes, metadata,
// thumbnails, hashes; each stage as name, total, done, failed.
std::string write_pipeline_json(const SourcePipeline& pipeline);

// Accepts an object with each of the seven keys exactly once (any order,
// other keys skipped) or an array of the seven values in order; stages
// likewise as objects or four-value arrays. Counts are JSON integers from 0
// to 2^64-1. A key given twice in any object, or anything after the value
// but white space, is an error.
AgentResult<SourcePipeline> read_pipeline_json(std::string_view text);

// The stored form's reading rule: text that does not read gives the empty
// pipeline, with nothing reported.
SourcePipeline read_stored_pipeline(std::string_view text);

// One stage from a parsed value, by the rules of read_pipeline_json.
AgentResult<Stage> read_stage(const nlohmann::json& value);

nlohmann::json stage_to_value(const Stage& stage);
nlohmann::json stages_to_value(const std::vector<Stage>& stages);

}  // namespace morvane::agent
