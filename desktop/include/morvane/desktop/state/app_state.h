// The application's state, which the set-up hook builds and hands to the
// state store. Commands that take it answer the state-not-managed error
// until then. Its members (data folder, library paths, tools, models, job
// slots) arrive with the library store.
#pragma once

namespace morvane::desktop {

struct AppState {};

}  // namespace morvane::desktop
