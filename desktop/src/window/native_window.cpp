// The native window on WebKitGTK 4.1, when the build has it.
#include "morvane/desktop/window/native_window.h"

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#ifdef MORVANE_HAVE_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace morvane::desktop {

namespace {

// The scheme is matched case-insensitively but only the URL side is lowered, so `scheme` must be
// given in lowercase. A ':' must follow the scheme directly: "HTTPS:x" matches "https", while
// "httpsx:" fails against "http" because url[4] is 's'. A URL no longer than the scheme never
// matches.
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

// Compared byte for byte and case-sensitively. A URL equal to the origin passes with an empty
// rest, while "origin?x" fails because the rest starts with '?', not '/'.
bool stays_on_page(std::string_view url, std::string_view origin) {
  if (!url.starts_with(origin)) return false;
  const std::string_view rest = url.substr(origin.size());
  // "http://127.0.0.1:80" must not pass for "http://127.0.0.1:8080/".
  return rest.empty() || rest.front() == '/';
}

#ifdef MORVANE_HAVE_WEBKIT

bool window_built() { return true; }

namespace {

// Work handed to the window's loop from other threads. The loop drains the
// queue; once the loop has ended the queue refuses new work and drops what
// still waits, so no caller waits for a loop that will not run again.
class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  // Runs `work` on the loop and waits for it; false when the loop has ended
  // (the work did not run).
  bool run_and_wait(std::function<void()> work) {
    // The call is shared so that the waiting caller can still read `done` or `dropped` after
    // drain() or close() has taken it out of `pending_`.
    auto call = std::make_shared<Call>();
    call->work = std::move(work);
    {
      std::lock_guard lock(mutex_);
      // The check and the push happen under one lock, so close() either sees this call and drops
      // it, or has already closed and the call is refused.
      if (!open_) return false;
      pending_.push_back(call);
    }
    // Each call schedules its own idle source, which holds a heap shared_ptr so the queue outlives
    // the source; the destroy notify frees it. One source drains everything, so later sources may
    // find the queue empty.
    g_idle_add_full(G_PRIORITY_DEFAULT, on_idle, new std::shared_ptr<LoopQueue>(shared_from_this()),
                    [](gpointer data) { delete static_cast<std::shared_ptr<LoopQueue>*>(data); });
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups. This must not be called on the loop thread: drain()
    // could then never run, and the wait would not end until close().
    changed_.wait(lock, [&] { return call->done || call->dropped; });
    return call->done;
  }

  // On the loop: runs what waits, in order.
  void drain() {
    while (true) {
      std::shared_ptr<Call> call;
      {
        std::lock_guard lock(mutex_);
        // Once closed, nothing more runs, even when idle sources still fire.
        if (!open_ || pending_.empty()) return;
        call = std::move(pending_.front());
        pending_.pop_front();
      }
      // The work runs without the lock, so other threads can queue calls and close() can proceed
      // meanwhile. A call already taken here still completes as done, not dropped.
      call->work();
      {
        std::lock_guard lock(mutex_);
        call->done = true;
      }
      changed_.notify_all();
    }
  }

  // The loop has ended: refuse and drop.
  void close() {
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      // Only calls still waiting are dropped, and their callers see false.
      for (auto& call : pending_) call->dropped = true;
      pending_.clear();
    }
    changed_.notify_all();
  }

 private:
  struct Call {
    std::function<void()> work;
    bool done = false;
    bool dropped = false;
  };

  // `data` is the heap shared_ptr made in run_and_wait. Returning G_SOURCE_REMOVE runs the source
  // once, after which its destroy notify deletes the pointer.
  static gboolean on_idle(gpointer data) {
    (*static_cast<std::shared_ptr<LoopQueue>*>(data))->drain();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  std::deque<std::shared_ptr<Call>> pending_;
};

// Key under which a g_strdup copy of a built window's label is stored on both its view and its
// toplevel. The main view and window carry none.
constexpr const char* kLabelKey = "morvane-window-label";

std::string closing_text() { return "Morvane is closing; its windows no longer change."; }
std::string not_open_text(std::string_view label) { return "The window \"" + std::string(label) + "\" is not open."; }

}  // namespace

// All of its state is touched on the loop thread; other threads reach it only through `queue`.
struct NativeWindow::Impl {
  WindowEvents events;
  std::string origin;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // True only while gtk_main() runs in run(), so quit_loop never calls gtk_main_quit() without a
  // loop.
  bool loop_running = false;
  bool quit_asked = false;
  // Windows built for commands, by label; each leaves when it is destroyed.
  std::map<std::string, GtkWidget*, std::less<>> others;
  // Shared with the window service, which posts its work here.
  std::shared_ptr<LoopQueue> queue = std::make_shared<LoopQueue>();
  std::shared_ptr<WindowService> service;

  void report(std::string_view line) const {
    if (events.report) events.report(line);
  }

  // The main label maps to `window`, which is null after close(). std::less<> lets the string_view
  // label be looked up without a copy.
  GtkWidget* find(std::string_view label) const {
    if (label == kMainWindowLabel) return window;
    const auto it = others.find(label);
    return it == others.end() ? nullptr : it->second;
  }

  // The same three handlers serve the main and the built views with `this` as their data, so the
  // Impl must outlive every view; close() destroys them all first.
  void connect_view(WebKitWebView* web_view) {
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(web_view, "load-failed", G_CALLBACK(on_load_failed), this);
  }

  // Runs on the loop through the service. It fails with the closing text once close() has nulled
  // the main window, and a duplicate label fails too, the main label included.
  std::expected<void, std::string> build(const WindowSpec& spec) {
    if (window == nullptr || view == nullptr) return std::unexpected(closing_text());
    if (find(spec.label) != nullptr) {
      return std::unexpected("A window labelled \"" + spec.label + "\" is already open.");
    }
    // A related view shares the main view's session, so the page's cookie
    // (the run's token) reaches the new window without the token address.
    auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, nullptr));
    // The main view's settings object itself is set, so the disabled automatic window opening and
    // developer extras apply here as well.
    webkit_web_view_set_settings(web_view, webkit_web_view_get_settings(view));
    g_object_set_data_full(G_OBJECT(web_view), kLabelKey, g_strdup(spec.label.c_str()), g_free);

    GtkWidget* built = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(built), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(built), spec.width, spec.height);
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(built), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(built), GTK_WIDGET(web_view));
    // Read back by on_other_destroyed to find this window's map entry.
    g_object_set_data_full(G_OBJECT(built), kLabelKey, g_strdup(spec.label.c_str()), g_free);
    // Closing it only closes it; the program ends with its main window.
    g_signal_connect(built, "destroy", G_CALLBACK(on_other_destroyed), this);
    connect_view(web_view);
    others.emplace(spec.label, built);

    // The address is the origin followed by `spec.page` as given, so its navigation is admitted
    // only if that string passes stays_on_page.
    webkit_web_view_load_uri(web_view, (origin + spec.page).c_str());
    gtk_widget_show_all(built);
    return {};
  }

  // It erases only when the entry still points at this widget, and a widget without a label is
  // left alone. close() destroys from a copied list because this handler erases from `others`
  // during that loop.
  static void on_other_destroyed(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kLabelKey));
    if (label == nullptr) return;
    const auto it = self->others.find(std::string_view(label));
    if (it != self->others.end() && it->second == widget) self->others.erase(it);
  }

  // Connected only on the main window. Returning TRUE stops GTK's default destroy, so pressing
  // close only raises `closed`.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // The window stays until the exit sequence closes it, after the exit hook.
    auto* self = static_cast<Impl*>(data);
    if (self->events.closed) self->events.closed();
    return TRUE;
  }

  // It reports only finished loads of addresses under the origin, skipping any URI that contains
  // "token=" anywhere.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    // The token address itself is never reported; the page it leads to is.
    if (uri != nullptr && stays_on_page(uri, self->origin) && std::string_view(uri).find("token=") == std::string_view::npos) {
      const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
      // The main view carries no label, so its reports start with the plain "The window".
      const std::string window = label == nullptr ? std::string("The window") : "The window \"" + std::string(label) + "\"";
      // A refusal of the bridge (a page without the run's cookie) is a
      // finished load too, but not of the page.
      WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
      WebKitURIResponse* response = resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
      // Without a resource or response the status is 0, which reports as loaded.
      const guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
      // A 403 from the bridge reports "…could not load the page: the bridge answered 403."
      if (status >= 400) {
        self->report(window + " could not load the page: the bridge answered " + std::to_string(status) + ".");
      } else {
        self->report(window + " loaded the page.");
      }
    }
  }

  // The error carries no window label. Returning FALSE leaves the signal to WebKit's other
  // handlers.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->report(std::string("The window could not load the page: ") + (error != nullptr ? error->message : "unknown error"));
    return FALSE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Response decisions keep WebKit's default handling, so the cast below only ever sees
    // navigation and new-window decisions.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = raw_uri != nullptr ? raw_uri : "";
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    // Ctrl and shift count only on a user's link click, while alt, meta and super count on any
    // navigation.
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
    // A plain click on an outside link is neither opened externally nor used, so it falls through
    // and is ignored. A new-window request to the origin is ignored too, as only navigation
    // actions are used.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && stays_on_page(uri, self->origin)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // New windows and navigations away from the page are not the page's to make.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Runs on the loop from the idle added by quit().
  static gboolean quit_loop(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->loop_running) gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
};

NativeWindow::NativeWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing first releases any thread still waiting in the queue before the widgets go.
NativeWindow::~NativeWindow() { close(); }

std::expected<std::unique_ptr<NativeWindow>, std::string> NativeWindow::open(const std::string& address,
                                                                               const std::string& origin,
                                                                               WindowEvents events) {
  // On failure the two messages are told apart by the environment; an empty variable counts as
  // unset.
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
  // This settings object is later also set on every built view.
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

  // The pointer stays valid after `impl` moves into the NativeWindow, as the Impl itself stays on
  // the heap.
  Impl* raw = impl.get();
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(Impl::on_delete), raw);
  raw->connect_view(impl->view);

  // The first address is loaded as given and need not lie under `origin`; load reports skip any
  // URI containing "token=".
  webkit_web_view_load_uri(impl->view, address.c_str());
  gtk_widget_show_all(impl->window);
  return std::unique_ptr<NativeWindow>(new NativeWindow(std::move(impl)));
}

// It returns at once after close(). Otherwise it blocks until quit, then closes the queue so that
// waiting service calls return false.
void NativeWindow::run() {
  if (impl_->window == nullptr) return;
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  impl_->queue->close();
}

// The idle holds a raw Impl pointer, so the NativeWindow must still exist when the loop runs it.
void NativeWindow::quit() { g_idle_add(Impl::quit_loop, impl_.get()); }

namespace {

// Each method ships its work to the loop through run_and_wait and blocks until it has run, so it
// must be called from a thread other than the loop's.
class GtkWindowService final : public WindowService {
 public:
  GtkWindowService(std::shared_ptr<LoopQueue> queue, NativeWindow::Impl* impl)
      : queue_(std::move(queue)), impl_(impl) {}

  bool exists(std::string_view label) override {
    bool found = false;
    // Once the loop has ended, `found` stays false, so exists() answers false rather than an
    // error.
    queue_->run_and_wait([&] { found = impl_->find(label) != nullptr; });
    return found;
  }
  std::expected<void, std::string> show(std::string_view label) override {
    return on_window(label, [](GtkWidget* w) { gtk_widget_show(w); });
  }
  std::expected<void, std::string> focus(std::string_view label) override {
    return on_window(label, [](GtkWidget* w) { gtk_window_present(GTK_WINDOW(w)); });
  }
  std::expected<void, std::string> build(const WindowSpec& spec) override {
    std::expected<void, std::string> result;
    // `result` starts as success and is overwritten by Impl::build; a refused call answers the
    // closing text.
    if (!queue_->run_and_wait([&] { result = impl_->build(spec); })) return std::unexpected(closing_text());
    return result;
  }

 private:
  template <class Act>
  std::expected<void, std::string> on_window(std::string_view label, Act act) {
    std::expected<void, std::string> result;
    const bool ran = queue_->run_and_wait([&] {
      GtkWidget* w = impl_->find(label);
      if (w == nullptr) {
        result = std::unexpected(not_open_text(label));
        return;
      }
      act(w);
    });
    if (!ran) return std::unexpected(closing_text());
    return result;
  }

  // The work runs only while the loop runs, and the loop ends before the
  // window goes, so impl_ is never reached after it is gone.
  std::shared_ptr<LoopQueue> queue_;
  NativeWindow::Impl* impl_;
};

}  // namespace

std::shared_ptr<WindowService> NativeWindow::windows() {
  // Made once and cached, so every call returns the same service, bound to this Impl and its
  // queue.
  if (!impl_->service) impl_->service = std::make_shared<GtkWindowService>(impl_->queue, impl_.get());
  return impl_->service;
}

// A second call only closes the queue again, since `window` is already null.
void NativeWindow::close() {
  impl_->queue->close();
  if (impl_->window == nullptr) return;
  // The built windows first: their views are related to the main one.
  std::vector<GtkWidget*> others;
  // A copy, because each gtk_widget_destroy runs on_other_destroyed, which erases from `others`.
  for (const auto& [label, widget] : impl_->others) others.push_back(widget);
  for (GtkWidget* widget : others) gtk_widget_destroy(widget);
  impl_->others.clear();
  gtk_widget_destroy(impl_->window);
  impl_->window = nullptr;
  impl_->view = nullptr;
  // Let GTK finish the window's teardown; bounded, as events may keep coming.
  for (int i = 0; i < 1000 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
}

#else

// Without WebKit, open() always fails, run, quit and close do nothing, and windows() answers null.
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
std::shared_ptr<WindowService> NativeWindow::windows() { return nullptr; }

#endif

}  // namespace morvane::desktop
