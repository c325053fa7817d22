/*
 * Converts VaultMark records to and from JSON. Writing always emits all eight keys in a fixed
 * order, with null for a non-finite percent and for absent upload fields. Reading maps a JSON null
 * to no mark and otherwise reads through a field table in which six keys are required and two are
 * optional.
 */
#include "morvane/catalog/file_records/vault_mark.h"

#include <array>
#include <cmath>

#include "morvane/base/json/record_reader.h"

namespace morvane::catalog {
namespace {

using base::FieldPresence;
using base::read_json_field;
using Field = base::JsonField<VaultMark>;
using Json = nlohmann::json;

// The table maps each JSON key to its member; the array size must equal the number of entries.
constexpr std::array<Field, 8> kVaultMarkFields{{
    {"state", FieldPresence::required, [](const Json& v, VaultMark& m) { return read_json_field(v, m.state); }},
    {"percent", FieldPresence::required, [](const Json& v, VaultMark& m) { return read_json_field(v, m.percent); }},
    {"itemId", FieldPresence::required, [](const Json& v, VaultMark& m) { return read_json_field(v, m.item_id); }},
    {"itemName", FieldPresence::required,
     [](const Json& v, VaultMark& m) { return read_json_field(v, m.item_name); }},
    {"itemKey", FieldPresence::required, [](const Json& v, VaultMark& m) { return read_json_field(v, m.item_key); }},
    {"uploadedAt", FieldPresence::optional,
     [](const Json& v, VaultMark& m) { return read_json_field(v, m.uploaded_at); }},
    {"uploadedBy", FieldPresence::optional,
     [](const Json& v, VaultMark& m) { return read_json_field(v, m.uploaded_by); }},
    {"vault", FieldPresence::required, [](const Json& v, VaultMark& m) { return read_json_field(v, m.vault); }},
}};

}  // namespace

// Only "exact" is renamed to "backed_up"; every other match kind is stored unchanged.
std::string vault_mark_state(std::string_view match_kind) {
  if (match_kind == "exact") return "backed_up";
  return std::string(match_kind);
}

nlohmann::ordered_json vault_mark_json(const VaultMark& mark) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = mark.state;
  // NaN and infinities cannot be JSON numbers, so they are written as null.
  out["percent"] = std::isfinite(mark.percent) ? nlohmann::ordered_json(mark.percent) : nlohmann::ordered_json();
  out["itemId"] = mark.item_id;
  out["itemName"] = mark.item_name;
  out["itemKey"] = mark.item_key;
  out["uploadedAt"] = mark.uploaded_at ? nlohmann::ordered_json(*mark.uploaded_at) : nlohmann::ordered_json();
  out["uploadedBy"] = mark.uploaded_by ? nlohmann::ordered_json(*mark.uploaded_by) : nlohmann::ordered_json();
  out["vault"] = mark.vault;
  return out;
}

std::expected<std::optional<VaultMark>, std::string> read_vault_mark(const nlohmann::json& value) {
  // A null value means the item has no mark, which is not an error.
  if (value.is_null()) return std::nullopt;
  auto mark = base::read_json_record<VaultMark>(value, "VaultMark", kVaultMarkFields);
  if (!mark) return std::unexpected(std::move(mark.error()));
  return std::move(*mark);
}

}  // namespace morvane::catalog
