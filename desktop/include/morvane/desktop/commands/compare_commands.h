// The compare window: the page stores the comparison it wants to show
// side by side, and a second window of the program's own page, opened
// with "?compare=1", reads it back. The session is opaque JSON here.
//
// Without the native window (a browser tab can be neither built nor
// focused) opening fails with kSeparateWindowsNeedWindow and the page shows
// the comparison itself; the session stays stored either way.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane/desktop/window/window_service.h"

namespace morvane::desktop {

class AppState;
class CommandBodies;
class EventHub;

inline constexpr const char* kCompareWindowLabel = "compare";
inline constexpr const char* kCompareSessionEvent = "compare-session";
inline constexpr const char* kSeparateWindowsNeedWindow =
    "Separate windows need the Morvane window; the comparison opens here.";

// Label "compare", page "/?compare=1", title "Compare · Morvane", 1280 by
// 820, at least 760 by 520.
WindowSpec compare_window_spec();

// Stores the session, then brings the compare window forward (telling every
// page that the session changed) or builds it. `windows` is null without a
// native window.
std::expected<void, std::string> open_compare_window(AppState& state, EventHub& events, WindowService* windows,
                                                     nlohmann::json session);

// The stored session, or null.
nlohmann::json get_compare_session(const AppState& state);

void add_compare_bodies(CommandBodies& bodies);

}  // namespace morvane::desktop
