// The record readers' name for the public no-row error.
#pragma once

#include "morvane/catalog/database/no_row.h"

namespace morvane::catalog::records_detail {

using catalog::no_row;

}  // namespace morvane::catalog::records_detail
