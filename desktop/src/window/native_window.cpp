// The native window on WebKitGTK 4.1, when the build has it.
#include "morvane/desktop/window/native_window.h"

#include <cctype>
#include <cstdlib>

#ifdef MORVANE_HAVE_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace morvane::desktop {

namespace {

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

bool opens_externally(const LinkActivation& activation, std::string_view url) {
  if (activation.alt_or_meta) return false;
  if (!activation.new_window && !activation.control_or_shift) return false;
  for (std::string_view scheme : {"http", "https", "mailto", "tel"}) {
    if (starts_with_scheme(url, scheme)) return true;
  }
  return false;
}

bool stays_on_page(std::string_view url, std::string_view origin) {
  if (!url.starts_with(origin)) return false;
  const std::string_view rest = url.substr(origin.size());
  // "http://127.0.0.1:80" must not pass for "http://127.0.0.1:8080/".
  return rest.empty() || rest.front() == '/';
}

#ifdef MORVANE_HAVE_WEBKIT

bool window_built() { return true; }

struct NativeWindow::Impl {
  WindowEvents events;
  std::string origin;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loop_running = false;
  bool quit_asked = false;

  void report(std::string_view line) const {
    if (events.report) events.report(line);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // The window stays until the exit sequence closes it, after the exit hook.
    auto* self = static_cast<Impl*>(data);
    if (self->events.closed) self->events.closed();
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    // The token address itself is never reported; the page it leads to is.
    if (uri != nullptr && stays_on_page(uri, self->origin) && std::string_view(uri).find("token=") == std::string_view::npos) {
      self->report("The window loaded the page.");
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->report(std::string("The window could not load the page: ") + (error != nullptr ? error->message : "unknown error"));
    return FALSE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw_uri != nullptr ? raw_uri : "";
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const LinkActivation activation{
        .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
        .control_or_shift = user_link && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0,
        .alt_or_meta = (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0,
    };
    if (opens_externally(activation, uri)) {
      webkit_policy_decision_ignore(decision);
      if (self->events.open_external) self->events.open_external(uri);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && stays_on_page(uri, self->origin)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // New windows and navigations away from the page are not the page's to make.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean quit_loop(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->loop_running) gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
};

NativeWindow::NativeWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NativeWindow::~NativeWindow() { close(); }

std::expected<std::unique_ptr<NativeWindow>, std::string> NativeWindow::open(const std::string& address,
                                                                               const std::string& origin,
                                                                               WindowEvents events) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
      return std::unexpected("no display is available (neither DISPLAY nor WAYLAND_DISPLAY is set)");
    }
    return std::unexpected("the display could not be opened");
  }
  auto impl = std::make_unique<Impl>();
  impl->events = std::move(events);
  impl->origin = origin;

  // Website data lives only as long as the window: the cookie that carries
  // the run's token is never written to disk.
  impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "is-ephemeral", TRUE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), "Morvane");
  gtk_window_set_default_size(GTK_WINDOW(impl->window), kWindowWidth, kWindowHeight);
  GdkGeometry geometry{};
  geometry.min_width = kWindowMinWidth;
  geometry.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));

  Impl* raw = impl.get();
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(Impl::on_delete), raw);
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), raw);
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(Impl::on_load_changed), raw);
  g_signal_connect(impl->view, "load-failed", G_CALLBACK(Impl::on_load_failed), raw);

  webkit_web_view_load_uri(impl->view, address.c_str());
  gtk_widget_show_all(impl->window);
  return std::unique_ptr<NativeWindow>(new NativeWindow(std::move(impl)));
}

void NativeWindow::run() {
  if (impl_->window == nullptr) return;
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
}

void NativeWindow::quit() { g_idle_add(Impl::quit_loop, impl_.get()); }

void NativeWindow::close() {
  if (impl_->window == nullptr) return;
  gtk_widget_destroy(impl_->window);
  impl_->window = nullptr;
  impl_->view = nullptr;
  // Let GTK finish the window's teardown; bounded, as events may keep coming.
  for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

#else

bool window_built() { return false; }

struct NativeWindow::Impl {};

NativeWindow::NativeWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NativeWindow::~NativeWindow() = default;

std::expected<std::unique_ptr<NativeWindow>, std::string> NativeWindow::open(const std::string&, const std::string&,
                                                                               WindowEvents) {
  return std::unexpected("this build of Morvane has no window (WebKitGTK 4.1 was not found when it was built)");
}

void NativeWindow::run() {}
void NativeWindow::quit() {}
void NativeWindow::close() {}

#endif

}  // namespace morvane::desktop
