#include "morvane/catalog/file_records/vault_mark.h"

#include <cmath>

namespace morvane::catalog {

std::string vault_mark_state(std::string_view match_kind) {
  if (match_kind == "exact") return "backed_up";
  return std::string(match_kind);
}

nlohmann::ordered_json vault_mark_json(const VaultMark& mark) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = mark.state;
  out["percent"] = std::isfinite(mark.percent) ? nlohmann::ordered_json(mark.percent) : nlohmann::ordered_json();
  out["itemId"] = mark.item_id;
  out["itemName"] = mark.item_name;
  out["itemKey"] = mark.item_key;
  out["uploadedAt"] = mark.uploaded_at ? nlohmann::ordered_json(*mark.uploaded_at) : nlohmann::ordered_json();
  out["uploadedBy"] = mark.uploaded_by ? nlohmann::ordered_json(*mark.uploaded_by) : nlohmann::ordered_json();
  out["vault"] = mark.vault;
  return out;
}

}  // namespace morvane::catalog
