// The application: single-instance guard, event loop, run events, dispatch to
// the UI thread, termination signals.
#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

#include "platform/desktop_instance.h"
#include "platform/signals.h"
#include "platform/gtk/webview_core.h"

namespace kv::platform::webview {

namespace detail {

namespace {

// Owned by its GLib source and freed by free_posted whether or not the call ran. The shared
// pointer keeps the Core alive while the source is queued.
struct Posted {
  std::shared_ptr<Core> core;
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  bool dropped;
  {
    // The lock covers only the flag: `fn` may lock the same non-recursive mutex, for instance
    // through App::window.
    std::lock_guard lock(posted->core->mutex);
    dropped = posted->core->finished;
  }
  if (!dropped) posted->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// The Core pointer is plain because App::run removes the remaining signal sources before it
// returns.
struct SignalLink {
  Core* core;
  Termination kind;
  int signal_number;
};

gboolean on_unix_signal(gpointer data) {
  auto* link = static_cast<SignalLink*>(data);
  Core& core = *link->core;
  core.terminate(link->kind, 128 + link->signal_number);
  // One delivery per signal: removing the source restores the default action,
  // so a second Ctrl-C still ends a program whose shutdown hangs.
  core.signal_sources[static_cast<int>(link->kind)] = 0;
  return G_SOURCE_REMOVE;
}

void free_signal_link(gpointer data) { delete static_cast<SignalLink*>(data); }

void on_query_end(GtkApplication*, gpointer data) {
  static_cast<Core*>(data)->terminate(Termination::session_end, 0);
}

std::vector<std::string> command_line_args(GApplicationCommandLine* cmdline) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  // The argument array is a copy owned by this function, strings included.
  g_strfreev(argv);
  return args;
}

int on_command_line(GApplication* gapp, GApplicationCommandLine* cmdline, gpointer data) {
  Core& core = *static_cast<Core*>(data);
  if (g_application_command_line_get_is_remote(cmdline)) {
    const char* cwd = g_application_command_line_get_cwd(cmdline);
    core.second_instance(command_line_args(cmdline), cwd ? cwd : "");
    return 0;
  }
  if (core.set_up) return 0;
  core.set_up = true;
  // The loop runs until quit, whether or not a window exists.
  g_application_hold(gapp);
  core.held = true;
  if (!core.run_setup()) {
    core.held = false;
    g_application_release(gapp);
    g_application_quit(gapp);
  }
  return 0;
}

// Accepts a lower-case letter followed by lower-case letters, digits, "+", "-" or ".": "app2"
// passes, "App" and "2app" do not. With one case only, App::create can find duplicates by plain
// comparison.
bool valid_scheme_name(const std::string& name) {
  if (name.empty() || !g_ascii_islower(name[0])) return false;
  for (char ch : name) {
    if (!(g_ascii_islower(ch) || g_ascii_isdigit(ch) || ch == '+' || ch == '-' || ch == '.')) return false;
  }
  static const char* const reserved[] = {"http", "https", "file", "data", "about", "blob",
                                         "ws",   "wss",   "ftp",  "javascript", "webkit"};
  for (const char* r : reserved) {
    if (name == r) return false;
  }
  return true;
}

// Whether a process holds `name` on the session bus now.
bool name_has_owner(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

WebKitWebContext* Core::web_context() {
  // Made with the first view, not with the application: the start-up and
  // the single-instance check need not wait for it, and a second instance
  // never makes one.
  if (context) return context;
  if (options.data_directory) {
    const std::string base = options.data_directory->string();
    const std::string cache = (*options.data_directory / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    context = webkit_web_context_new_ephemeral();
  }
  register_schemes(*this);
  return context;
}

void Core::drop_spare_view() {
  if (!spare_view) return;
  gtk_widget_destroy(GTK_WIDGET(spare_view));
  g_object_unref(spare_view);
  spare_view = nullptr;
}

Core::~Core() {
  if (first_placeholder.valid()) {
    if (GdkPixbuf* unused = first_placeholder.get()) g_object_unref(unused);
  }
  if (context) g_object_unref(context);
  if (gtk_app) g_object_unref(gtk_app);
}

void Core::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex);
    // An early way out only: the loop may still end after this check, so run_posted tests
    // `finished` again.
    if (finished) return;
  }
  // G_PRIORITY_DEFAULT puts posted calls ahead of GTK's resizing and redrawing, which run at idle
  // priorities. Sources of equal priority run in the order they were added.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{shared_from_this(), std::move(fn)},
                  free_posted);
}

void Core::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mutex);
    if (finished) return;
  }
  // Negative delays become 0; converted to unsigned, -1 ms would otherwise mean a wait of about 49
  // days.
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())), run_posted,
                     new Posted{shared_from_this(), std::move(fn)}, free_posted);
}

WindowRecord* Core::find_by_view(WebKitWebView* view) {
  std::lock_guard lock(mutex);
  for (auto& [id, record] : windows) {
    auto* r = static_cast<WindowRecord*>(record.get());
    if (r->view == view) return r;
  }
  return nullptr;
}

void Core::end_loop() {
  if (held) {
    held = false;
    g_application_release(G_APPLICATION(gtk_app));
  }
  g_application_quit(G_APPLICATION(gtk_app));
}

void Core::window_destroyed(std::uint64_t id) {
  bool last = false;
  std::unique_ptr<WindowRecordBase> taken = take_window(id, last);
  if (!taken) return;
  auto* record = static_cast<WindowRecord*>(taken.get());
  if (record->css) g_object_unref(record->css);
  record->placeholder = nullptr;  // gone with the window
  drop_placeholder(*record);
  if (last && !exiting) request_exit(std::nullopt);
}

void free_window_link(gpointer data, GClosure*) { delete static_cast<WindowLink*>(data); }

}  // namespace detail

using detail::Core;

std::expected<App, std::string> App::create(AppOptions options) {
  if (!g_application_id_is_valid(options.application_id.c_str())) {
    return std::unexpected("invalid application id: \"" + options.application_id + "\"");
  }
  if (auto named = detail::check_names(options, detail::valid_scheme_name); !named) {
    return std::unexpected(named.error());
  }
  // WM_CLASS is taken from these when the first window is realised; the
  // class after the initialisation, which sets its own.
  if (!options.window_class.empty()) g_set_prgname(options.window_class.c_str());
  // Read by WebKit when it makes its first view (and by the web processes,
  // which inherit it). A setting of the user's own stays. The desktop
  // program sets it before it starts any thread
  // (platform::prepare_desktop_environment): this only covers an
  // application made without it, before it starts threads of its own.
  platform::prepare_desktop_environment();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  if (!options.window_class.empty()) gdk_set_program_class(options.window_class.c_str());
  // Begun once GTK is initialised (its own start loads images and fonts
  // too), beside everything that follows until the first window shows.
  std::future<GdkPixbuf*> first_placeholder;
  if (options.first_placeholder && options.first_placeholder->size.width > 0 &&
      options.first_placeholder->size.height > 0) {
    first_placeholder = std::async(std::launch::async, [p = *options.first_placeholder] {
      return detail::render_svg(p.svg, p.size.width, p.size.height);
    });
  }

  auto core = std::make_shared<Core>(std::move(options));
  if (first_placeholder.valid()) {
    core->first_placeholder = std::move(first_placeholder);
    core->first_placeholder_svg = std::move(core->options.first_placeholder->svg);
    core->first_placeholder_size = core->options.first_placeholder->size;
    core->options.first_placeholder.reset();
  }
  core->gtk_app = gtk_application_new(core->options.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_object_set(core->gtk_app, "register-session", TRUE, nullptr);
  g_signal_connect(core->gtk_app, "command-line", G_CALLBACK(detail::on_command_line), core.get());
  g_signal_connect(core->gtk_app, "query-end", G_CALLBACK(detail::on_query_end), core.get());

  return App(core);
}

int App::run(const std::vector<std::string>& args) {
  Core& core = static_cast<Core&>(*core_);
  if (!core.begin_run()) return 1;
  GApplication* gapp = G_APPLICATION(core.gtk_app);
  GError* error = nullptr;
  bool registered = g_application_register(gapp, nullptr, &error) != FALSE;
  // A first instance that claimed its name ahead of its application
  // (platform/desktop_instance.h) answers once that is registered: a start
  // meanwhile finds the name taken and nobody answering yet. It waits for
  // the answer, at most about 10 s.
  for (int i = 0; !registered && i < 200 && detail::name_has_owner(core.options.application_id.c_str()); ++i) {
    g_clear_error(&error);
    g_usleep(50 * 1000);
    registered = g_application_register(gapp, nullptr, &error) != FALSE;
  }
  if (!registered) {
    // No session bus: this start cannot find another, so it stands alone.
    g_clear_error(&error);
    g_application_set_flags(gapp, static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                                  G_APPLICATION_NON_UNIQUE));
    if (!g_application_register(gapp, nullptr, &error)) {
      std::fprintf(stderr, "webview: cannot start the application: %s\n", error->message);
      g_clear_error(&error);
      std::lock_guard lock(core.mutex);
      core.finished = true;
      core.cv.notify_all();
      return 1;
    }
  }
  const bool remote = g_application_get_is_remote(gapp);
  if (!remote) {
    const struct {
      int number;
      Termination kind;
    } handled[] = {{SIGINT, Termination::interrupt}, {SIGTERM, Termination::terminate}, {SIGHUP, Termination::hang_up}};
    for (const auto& h : handled) {
      core.signal_sources[static_cast<int>(h.kind)] = g_unix_signal_add_full(
          G_PRIORITY_HIGH, h.number, detail::on_unix_signal, new detail::SignalLink{&core, h.kind, h.number},
          detail::free_signal_link);
    }
  }
  // A request deferred until now (the program's start before the loop)
  // reaches the sources just added, or ends a second instance as before.
  platform::release_deferred_termination_requests();

  std::vector<std::string> copy = args;
  if (copy.empty()) copy.emplace_back("webview");
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(gapp, static_cast<int>(copy.size()), argv.data());

  for (unsigned& source : core.signal_sources) {
    if (source) g_source_remove(source);
    source = 0;
  }
  int result = status;
  if (!remote) {
    core.end_run();
    result = core.exit_code;
  }
  {
    std::lock_guard lock(core.mutex);
    core.finished = true;
    core.cv.notify_all();
  }
  if (!remote) {
    // Windows still open when the loop ended go now, without further events;
    // work still queued for the UI thread is dropped.
    std::vector<GtkWindow*> open;
    {
      std::lock_guard lock(core.mutex);
      for (auto& [id, record] : core.windows) open.push_back(static_cast<detail::WindowRecord&>(*record).window);
    }
    for (GtkWindow* w : open) gtk_widget_destroy(GTK_WIDGET(w));
    core.drop_spare_view();
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }
  core.drop_callbacks();
  return result;
}

void Core::start_next_web_process() {
  if (spare_started || exiting) return;
  spare_started = true;
  // An empty document is enough for WebKit to start the view's process;
  // the window's page later commits in it as its first load.
  spare_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), nullptr));
  g_object_ref_sink(spare_view);
  webkit_web_view_load_html(spare_view, "", "about:blank");
}

std::expected<void, std::string> open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  // Checked first so that text without a scheme, such as "page.html", is reported as such and not
  // as a failed launch.
  if (!g_uri_is_valid(uri.c_str(), G_URI_FLAGS_NONE, &error)) {
    std::string text = error ? error->message : "not a URI";
    g_clear_error(&error);
    return std::unexpected("not an absolute URI: " + text);
  }
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no application";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace kv::platform::webview
