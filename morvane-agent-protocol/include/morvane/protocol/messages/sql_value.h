// Building SqlValue column values. SQL NULL is written as null = true; a
// reader only looks at which member is set.
#pragma once

#include <cstdint>
#include <string>

#include "morvane/protocol/messages/messages.h"

namespace morvane::protocol {

pb::SqlValue sql_null();
pb::SqlValue sql_integer(std::int64_t value);
pb::SqlValue sql_real(double value);
pb::SqlValue sql_text(std::string value);
pb::SqlValue sql_blob(std::string bytes);

}  // namespace morvane::protocol
