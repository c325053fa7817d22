// What a library keeps about itself in its own catalogue, so that it travels
// with the library when it is moved or attached elsewhere: its settings
// (`library_settings`: the name and the descriptor-model switches) and the
// acknowledged versions of the terms of use (`agreements`). Every operation
// works on the caller's connection and opens nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/catalog/database/catalog_error.h"
#include "morvane/catalog/database/database.h"

namespace morvane::desktop {

// The stored value of `key`, or nullopt when the key is absent.
catalog::CatalogResult<std::optional<std::string>> get_library_setting(catalog::Database& db, std::string_view key);

// Creates or replaces the key's value; no value removes the key.
catalog::CatalogResult<void> set_library_setting(catalog::Database& db, std::string_view key,
                                                 const std::optional<std::string>& value);

// One acknowledged version of the terms of use.
struct AcceptedAgreement {
  std::int64_t version = 0;
  std::int64_t accepted_at = 0;  // whole seconds since 1970

  bool operator==(const AcceptedAgreement&) const = default;
};

// The highest acknowledged version with its time, or nullopt when none was.
catalog::CatalogResult<std::optional<AcceptedAgreement>> latest_agreement(catalog::Database& db);

// Records the acknowledgement of `version` now, by this application version.
// A version acknowledged before keeps its first time and application version.
catalog::CatalogResult<void> record_agreement(catalog::Database& db, std::int64_t version,
                                              std::string_view app_version);

}  // namespace morvane::desktop
