/*
 * Decodes the agent's answer to a swap: two Relocated records, promoted and demoted. Both record
 * types are checked by field tables passed to read_json_record. Each side of a swap is read
 * through read_relocated, which calls decode_relocated. A Relocated is therefore checked the same
 * way whether it stands alone or sits inside a swap.
 */
#include "morvane/desktop/agent_catalog/swap_outcome.h"

#include <array>

#include "morvane/base/json/record_reader.h"

namespace morvane::desktop {
namespace {

using base::read_json_field;
using J = nlohmann::json;
using P = base::FieldPresence;

// previousId is the only defaulted key; every other Relocated key must be present.
constexpr std::array<base::JsonField<Relocated>, 6> kRelocatedFields{{
    {"id", P::required, [](const J& v, Relocated& r) { return read_json_field(v, r.id); }},
    {"previousId", P::defaulted, [](const J& v, Relocated& r) { return read_json_field(v, r.previous_id); }},
    {"sourceId", P::required, [](const J& v, Relocated& r) { return read_json_field(v, r.source_id); }},
    {"relPath", P::required, [](const J& v, Relocated& r) { return read_json_field(v, r.rel_path); }},
    {"fullPath", P::required, [](const J& v, Relocated& r) { return read_json_field(v, r.full_path); }},
    {"name", P::required, [](const J& v, Relocated& r) { return read_json_field(v, r.name); }},
}};

// Adapts decode_relocated's expected result to the FieldRead form the table needs. out is assigned
// only on success.
base::FieldRead read_relocated(const J& value, Relocated& out) {
  auto read = decode_relocated(value);
  if (!read) return std::unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

// Both sides of the swap are required.
constexpr std::array<base::JsonField<SwapOutcome>, 2> kSwapOutcomeFields{{
    {"promoted", P::required, [](const J& v, SwapOutcome& s) { return read_relocated(v, s.promoted); }},
    {"demoted", P::required, [](const J& v, SwapOutcome& s) { return read_relocated(v, s.demoted); }},
}};

}  // namespace

std::expected<Relocated, std::string> decode_relocated(const nlohmann::json& value) {
  return base::read_json_record<Relocated>(value, "Relocated", kRelocatedFields);
}

std::expected<SwapOutcome, std::string> decode_swap_outcome(const nlohmann::json& value) {
  return base::read_json_record<SwapOutcome>(value, "SwapOutcome", kSwapOutcomeFields);
}

}  // namespace morvane::desktop
