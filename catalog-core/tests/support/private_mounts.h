// The catalogue tests' names for work in a forked child with a private mount
// namespace; the helper itself is shared by every module's tests.
#pragma once

#include "forked_child.h"

namespace morvane::catalog::testing {

using morvane::testing::ChildReport;
using morvane::testing::ChildVoice;
using morvane::testing::run_with_private_mounts;

}  // namespace morvane::catalog::testing
