// The pipeline's JSON form. nlohmann's parser keeps the last of two equal
// keys, so a parse callback notes every key per object and marks a repeat;
// its number types tell a negative, fractional or exponent count from an
// unsigned one.
#include "morvane/agent/folders/source_pipeline.h"

#include <array>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace morvane::agent {
namespace {

using nlohmann::json;

// Returns the unexpected value directly, so callers can return it from any AgentResult type.
std::unexpected<AgentError> json_error(std::string message) {
  return fail(AgentError::from_catalog(catalog::CatalogError::json(std::move(message))));
}

// Only values nlohmann parsed as unsigned pass, plus the signed integer zero that "-0" parses to.
// So -1, 1.0 and 1e3 are all refused.
AgentResult<std::uint64_t> read_count(const json& value, std::string_view what) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;  // "-0"
  return json_error(fmt::format("{} must be an integer from 0 to 18446744073709551615", what));
}

// The values of the listed keys of an object (each exactly once, others
// skipped), or of an array of exactly that many values.
template <std::size_t N>
AgentResult<std::array<const json*, N>> fields_of(const json& value, const std::array<std::string_view, N>& keys,
                                                  std::string_view what) {
  // An array is read by position in key order and must have exactly N elements. An object's extra
  // keys are ignored. The pointers refer into `value` and stay valid only while it lives.
  std::array<const json*, N> out{};
  if (value.is_array()) {
    if (value.size() != N) return json_error(fmt::format("{} must hold exactly {} values", what, N));
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return json_error(fmt::format("{} must be an object or an array", what));
  for (std::size_t i = 0; i < N; ++i) {
    auto it = value.find(std::string(keys[i]));
    if (it == value.end()) return json_error(fmt::format("{} has no \"{}\"", what, keys[i]));
    out[i] = &*it;
  }
  return out;
}

// The key order fixes the positions used below. In read_stage, f[0] is the name and f[1] to f[3]
// are the counts. In read_pipeline_json, f[0] to f[3] are counts, then metadata, thumbnails and
// hashes.
constexpr std::array<std::string_view, 4> kStageKeys = {"name", "total", "done", "failed"};
constexpr std::array<std::string_view, 7> kPipelineKeys = {"files",    "photos",     "videos", "bytes",
                                                           "metadata", "thumbnails", "hashes"};

void append_stage(std::string& out, const Stage& stage) {
  // The name is dumped with error_handler_t::replace, so invalid UTF-8 is replaced instead of
  // throwing. Braces are doubled for fmt.
  out += fmt::format("{{\"name\":{},\"total\":{},\"done\":{},\"failed\":{}}}",
                     json(stage.name).dump(-1, ' ', false, json::error_handler_t::replace), stage.total, stage.done,
                     stage.failed);
}

}  // namespace

// Always writes the object form, with keys in kPipelineKeys order, which read_pipeline_json
// accepts back.
std::string write_pipeline_json(const SourcePipeline& pipeline) {
  std::string out = fmt::format("{{\"files\":{},\"photos\":{},\"videos\":{},\"bytes\":{},\"metadata\":",
                                pipeline.files, pipeline.photos, pipeline.videos, pipeline.bytes);
  append_stage(out, pipeline.metadata);
  out += ",\"thumbnails\":";
  append_stage(out, pipeline.thumbnails);
  out += ",\"hashes\":[";
  for (std::size_t i = 0; i < pipeline.hashes.size(); ++i) {
    if (i > 0) out += ',';
    append_stage(out, pipeline.hashes[i]);
  }
  out += "]}";
  return out;
}

AgentResult<Stage> read_stage(const json& value) {
  auto fields = fields_of(value, kStageKeys, "a stage");
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  if (!f[0]->is_string()) return json_error("a stage's name must be a string");
  Stage stage;
  stage.name = f[0]->get<std::string>();
  std::uint64_t* counts[] = {&stage.total, &stage.done, &stage.failed};
  for (std::size_t i = 0; i < 3; ++i) {
    // The key name is passed so that an error names the field that failed.
    auto count = read_count(*f[i + 1], kStageKeys[i + 1]);
    if (!count) return std::unexpected(count.error());
    *counts[i] = *count;
  }
  return stage;
}

AgentResult<SourcePipeline> read_pipeline_json(std::string_view text) {
  // Holds one key set per open object, so nested objects may reuse a key their parent also has.
  std::vector<std::set<std::string>> open_objects;
  bool repeated_key = false;
  const json::parser_callback_t note_keys = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // At a key event `parsed` holds the key string. A failed insert means the key already
        // appeared in this object.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          repeated_key = true;
        }
        break;
      default: break;
    }
    // Returning true keeps every parsed value.
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value instead of throwing.
  const json value = json::parse(text.begin(), text.end(), note_keys, /*allow_exceptions=*/false);
  if (value.is_discarded()) return json_error("the pipeline is not valid JSON");
  if (repeated_key) return json_error("the pipeline gives a key twice");

  // The top level may be an object or an array of 7 values. Each stage, including each hashes
  // element, may in turn be an object or an array of 4 values.
  auto fields = fields_of(value, kPipelineKeys, "the pipeline");
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  SourcePipeline pipeline;
  std::uint64_t* counts[] = {&pipeline.files, &pipeline.photos, &pipeline.videos, &pipeline.bytes};
  for (std::size_t i = 0; i < 4; ++i) {
    auto count = read_count(*f[i], kPipelineKeys[i]);
    if (!count) return std::unexpected(count.error());
    *counts[i] = *count;
  }
  auto metadata = read_stage(*f[4]);
  if (!metadata) return std::unexpected(metadata.error());
  auto thumbnails = read_stage(*f[5]);
  if (!thumbnails) return std::unexpected(thumbnails.error());
  if (!f[6]->is_array()) return json_error("hashes must be an array");
  for (const auto& element : *f[6]) {
    auto stage = read_stage(element);
    if (!stage) return std::unexpected(stage.error());
    pipeline.hashes.push_back(std::move(*stage));
  }
  pipeline.metadata = std::move(*metadata);
  pipeline.thumbnails = std::move(*thumbnails);
  return pipeline;
}

// Any error gives a default SourcePipeline, so an unreadable stored value reads as an empty
// pipeline.
SourcePipeline read_stored_pipeline(std::string_view text) { return read_pipeline_json(text).value_or(SourcePipeline{}); }

nlohmann::json stage_to_value(const Stage& stage) { return json(stage); }

// Keeps the input order. An empty input gives [] rather than null.
nlohmann::json stages_to_value(const std::vector<Stage>& stages) {
  json out = json::array();
  for (const auto& stage : stages) out.push_back(stage_to_value(stage));
  return out;
}

}  // namespace morvane::agent
