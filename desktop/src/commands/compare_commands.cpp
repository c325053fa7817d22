/*
 * Opens or refreshes the compare window and serves its session to the page. open_compare_window
 * first stores the session JSON in AppState.compare_session. It then either notifies an already
 * open window through kCompareSessionEvent and shows and focuses it, or builds a new window from
 * compare_window_spec. get_compare_session reads the stored value back, as JSON null when nothing
 * is held. The page therefore always takes the session from state instead of from the event
 * payload.
 */
#include "morvane/desktop/commands/compare_commands.h"

#include <utility>

#include "morvane/desktop/bridge/event_hub.h"
#include "morvane/desktop/commands/dispatcher.h"
#include "morvane/desktop/program/app_handle.h"
#include "morvane/desktop/state/app_state.h"

namespace morvane::desktop {

// The label is used to test whether the window exists and to show or focus it, so changing it also
// changes which window is reused.
WindowSpec compare_window_spec() {
  return WindowSpec{.label = kCompareWindowLabel,
                    .page = "/?compare=1",
                    .title = "Compare \xC2\xB7 Morvane",
                    .width = 1280,
                    .height = 820,
                    .min_width = 760,
                    .min_height = 520};
}

std::expected<void, std::string> open_compare_window(AppState& state, EventHub& events, WindowService* windows,
                                                     nlohmann::json session) {
  // Stored first, so a window built now and one already open both read it.
  state.compare_session.replace(std::move(session));
  // Without a window service the session is still stored, but the call fails with the
  // separate-windows message.
  if (windows == nullptr) return std::unexpected(std::string(kSeparateWindowsNeedWindow));

  const WindowSpec spec = compare_window_spec();
  if (windows->exists(spec.label)) {
    // The open page reads the new session when it hears this.
    events.emit(kCompareSessionEvent, "null");
    // A failure to show the window is returned without trying to focus it.
    if (auto shown = windows->show(spec.label); !shown) return shown;
    return windows->focus(spec.label);
  }
  // A new page reads the session itself when it starts.
  return windows->build(spec);
}

nlohmann::json get_compare_session(const AppState& state) {
  auto held = state.compare_session.copy();
  // An empty holder answers JSON null, which the page can read as "no session".
  return held ? std::move(*held) : nlohmann::json(nullptr);
}

void add_compare_bodies(CommandBodies& bodies) {
  bodies.set("open_compare_window", [](CommandCall& call) -> CommandResult {
    // The window service is looked up in the app's state store and may be absent;
    // open_compare_window reports a null pointer as an error.
    auto windows = call.app.state().get<WindowService>();
    if (auto opened = open_compare_window(*call.state, call.app.events(), windows.get(),
                                          *call.args.get<nlohmann::json>("session"));
        !opened) {
      return std::unexpected(std::move(opened.error()));
    }
    return nullptr;
  });
  bodies.set("get_compare_session", [](CommandCall& call) -> CommandResult {
    // Converted to ordered_json, the type the dispatcher dumps as the command's answer.
    return nlohmann::ordered_json(get_compare_session(*call.state));
  });
}

}  // namespace morvane::desktop
