/*
 * Decodes the agent catalog's "pipelines" answer into SourcePipelineOut records and writes them
 * back out as ordered JSON for the desktop. Each record type is read from a constexpr table of
 * key, presence and reader lambda that base::read_json_record walks. Nested records reuse the same
 * pattern: Stage inside SourcePipeline, and SourcePipeline inside SourcePipelineOut.
 * library_pipelines runs the whole path: call_agent_catalog with decode_source_pipelines, then
 * pipelines_json. An error from any step is passed up as its text.
 */
#include "morvane/desktop/agent_catalog/library_pipelines.h"

#include <array>

#include "morvane/base/json/record_reader.h"
#include "morvane/desktop/agent_catalog/agent_catalog_call.h"

namespace morvane::desktop {
namespace {

using base::read_json_field;
using J = nlohmann::json;
using Out = nlohmann::ordered_json;
using P = base::FieldPresence;

// Every Stage key is marked required.
constexpr std::array<base::JsonField<Stage>, 4> kStageFields{{
    {"name", P::required, [](const J& v, Stage& s) { return read_json_field(v, s.name); }},
    {"total", P::required, [](const J& v, Stage& s) { return read_json_field(v, s.total); }},
    {"done", P::required, [](const J& v, Stage& s) { return read_json_field(v, s.done); }},
    {"failed", P::required, [](const J& v, Stage& s) { return read_json_field(v, s.failed); }},
}};

}  // namespace

// Found by the list reader for "hashes".
base::FieldRead read_json_field(const J& value, Stage& out) {
  // out is assigned only after the whole record decodes, so a failed read leaves the caller's
  // Stage as it was.
  auto stage = base::read_json_record<Stage>(value, "Stage", kStageFields);
  if (!stage) return std::unexpected(std::move(stage.error()));
  out = std::move(*stage);
  return {};
}

namespace {

// The counts use the base readers. metadata and thumbnails resolve to the Stage overload above.
// hashes is read as a list whose elements go through that same overload.
constexpr std::array<base::JsonField<SourcePipeline>, 7> kPipelineFields{{
    {"files", P::required, [](const J& v, SourcePipeline& p) { return read_json_field(v, p.files); }},
    {"photos", P::required, [](const J& v, SourcePipeline& p) { return read_json_field(v, p.photos); }},
    {"videos", P::required, [](const J& v, SourcePipeline& p) { return read_json_field(v, p.videos); }},
    {"bytes", P::required, [](const J& v, SourcePipeline& p) { return read_json_field(v, p.bytes); }},
    {"metadata", P::required, [](const J& v, SourcePipeline& p) { return read_json_field(v, p.metadata); }},
    {"thumbnails", P::required, [](const J& v, SourcePipeline& p) { return read_json_field(v, p.thumbnails); }},
    {"hashes", P::required, [](const J& v, SourcePipeline& p) { return read_json_field(v, p.hashes); }},
}};

// This is a separate name rather than another read_json_field overload, and only the "pipeline"
// entry below uses it. Like the Stage reader, it assigns out only on success.
base::FieldRead read_pipeline(const J& value, SourcePipeline& out) {
  auto pipeline = base::read_json_record<SourcePipeline>(value, "SourcePipeline", kPipelineFields);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  out = std::move(*pipeline);
  return {};
}

constexpr std::array<base::JsonField<SourcePipelineOut>, 2> kPipelineOutFields{{
    {"sourceId", P::required, [](const J& v, SourcePipelineOut& o) { return read_json_field(v, o.source_id); }},
    {"pipeline", P::required, [](const J& v, SourcePipelineOut& o) { return read_pipeline(v, o.pipeline); }},
}};

// ordered_json keeps insertion order, so keys come out in the same order and under the same names
// as kStageFields reads them.
Out stage_json(const Stage& s) {
  Out out = Out::object();
  out["name"] = s.name;
  out["total"] = s.total;
  out["done"] = s.done;
  out["failed"] = s.failed;
  return out;
}

}  // namespace

// Each element of the answer is decoded as one SourcePipelineOut with kPipelineOutFields. How a
// non-list answer or a bad element is reported is decided by base::read_json_records.
std::expected<std::vector<SourcePipelineOut>, std::string> decode_source_pipelines(const nlohmann::json& answer) {
  return base::read_json_records<SourcePipelineOut>(answer, [](const J& element) {
    return base::read_json_record<SourcePipelineOut>(element, "SourcePipelineOut", kPipelineOutFields);
  });
}

// The output is built by hand, not from the decode tables, so a new pipeline field must be added
// both to kPipelineFields and here. Entries keep input order, and an empty vector yields [].
nlohmann::ordered_json pipelines_json(const std::vector<SourcePipelineOut>& pipelines) {
  Out out = Out::array();
  for (const SourcePipelineOut& item : pipelines) {
    const SourcePipeline& p = item.pipeline;
    Out pipeline = Out::object();
    pipeline["files"] = p.files;
    pipeline["photos"] = p.photos;
    pipeline["videos"] = p.videos;
    pipeline["bytes"] = p.bytes;
    pipeline["metadata"] = stage_json(p.metadata);
    pipeline["thumbnails"] = stage_json(p.thumbnails);
    // Without this line, a pipeline with no hash stages would have no "hashes" key at all, because
    // the loop below is the only other place that touches it.
    pipeline["hashes"] = Out::array();
    for (const Stage& stage : p.hashes) pipeline["hashes"].push_back(stage_json(stage));
    Out entry = Out::object();
    entry["sourceId"] = item.source_id;
    entry["pipeline"] = std::move(pipeline);
    out.push_back(std::move(entry));
  }
  return out;
}

std::expected<nlohmann::ordered_json, std::string> library_pipelines(AppState& state) {
  // The request is an empty object. A failure in the call or in decoding comes back as its error
  // text.
  auto pipelines = call_agent_catalog(state, "pipelines", nlohmann::json::object(), decode_source_pipelines);
  if (!pipelines) return std::unexpected(std::move(pipelines.error()));
  return pipelines_json(*pipelines);
}

}  // namespace morvane::desktop
