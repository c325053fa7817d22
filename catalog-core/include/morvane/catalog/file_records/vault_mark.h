// The vault state of one catalogued file: whether the agent's vault holds
// the file's bytes ("backed_up") or a picture similar to it ("similar"),
// which vault item that is, and when and by whom it was uploaded.
//
// The mark travels with the file record under "vault"; its JSON form has
// the eight keys below in this order, the two optional ones written as null
// when absent, never left out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane::catalog {

struct VaultMark {
  std::string state;                       // "state"
  double percent = 0;                      // "percent"
  std::int64_t item_id = 0;                // "itemId"
  std::string item_name;                   // "itemName"
  std::string item_key;                    // "itemKey"
  std::optional<std::int64_t> uploaded_at; // "uploadedAt", epoch milliseconds
  std::optional<std::string> uploaded_by;  // "uploadedBy"
  std::string vault;                       // "vault": the vault's name

  bool operator==(const VaultMark&) const = default;
};

// The state word for a vault match kind: "exact" means the vault holds
// these very bytes ("backed_up"); any other kind is passed on as it is.
std::string vault_mark_state(std::string_view match_kind);

// The eight keys in order. A percent that is not finite is written as null
// (JSON has no NaN or infinity).
nlohmann::ordered_json vault_mark_json(const VaultMark& mark);

// Reads the mark from the parsed value of a file record's "vault": null is
// no mark; an object by key (the six required keys checked after the last
// entry, in the order above) or an array of all eight values in order;
// anything else fails as "invalid type: <found>, expected struct VaultMark".
// A failure answers the message and nothing of the mark.
std::expected<std::optional<VaultMark>, std::string> read_vault_mark(const nlohmann::json& value);

}  // namespace morvane::catalog
