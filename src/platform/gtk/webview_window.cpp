// Windows: creation with their attributes, their signals, and the requests
// that any thread may make on a Window handle.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/gtk/webview_core.h"

namespace kv::platform::webview {

namespace detail {

namespace {

// The record behind a signal's link, or nullptr once the window has left the core. Handlers look
// it up anew each time, as a late signal may outlive the record.
WindowRecord* record_of(gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  return link->core->find(link->id);
}

// Each connection needs a link of its own, because each one frees its link when it goes; a shared
// link would be freed twice.
gpointer new_link(Core& core, const WindowRecord& record) { return new WindowLink{&core, record.id}; }

// Bytes from 0 to 255 become GDK's fractions from 0 to 1: 255 gives 1.0 and 51 gives 0.2.
GdkRGBA to_gdk(const Rgba& c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

std::string css_color(const Rgba& c) {
  char text[64];
  std::snprintf(text, sizeof text, "rgba(%u,%u,%u,%.4f)", unsigned{c.r}, unsigned{c.g}, unsigned{c.b},
                c.a / 255.0);
  return text;
}

// Decides whether a close goes ahead: TRUE keeps GTK from destroying the window, FALSE lets it.
// While the application is exiting, nobody is asked and no event is sent.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  WindowRecord* record = link->core->find(link->id);
  if (record && !link->core->exiting) {
    // A close that came through `Window::close` has set `closing_on_request` and skips this
    // question, but the event below is still emitted for it.
    if (record->on_close_request && !record->closing_on_request) {
      auto ask = record->on_close_request;  // the callback may close the window
      const Window window = link->core->handle(*record);
      if (!ask(window)) return TRUE;  // kept open
      // The callback may have removed the window, so the old pointer must not be used. If the
      // record is gone, TRUE ends the matter, as nothing is left to close.
      record = link->core->find(link->id);
      if (!record) return TRUE;
    }
    link->core->emit(RunEvent{RunEventKind::window_close_requested, record->label, std::nullopt});
  }
  return FALSE;  // the close goes ahead
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  if (WindowRecord* record = record_of(data)) {
    // The size is kept only while the window is not maximized, so `restore_size` holds the last
    // normal size, which `Window::state` reports for a maximized window.
    if (!record->maximized) gtk_window_get_size(record->window, &record->restore_size.width, &record->restore_size.height);
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  link->core->window_destroyed(link->id);
}

// Keeps the two flags that `on_configure` and `Window::state` read. The event carries the whole
// new state as bits, so both are simply set again each time.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if (WindowRecord* record = record_of(data)) {
    record->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    record->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  }
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Only these two types carry a navigation decision, which the cast below relies on. Other
  // decisions, such as those on responses, are left to WebKit.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WindowRecord* record = record_of(data);
  // Without a filter every address is allowed.
  if (!record || !record->navigation_filter) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  auto filter = record->navigation_filter;  // the callback may close the window
  if (filter(uri ? uri : "")) return FALSE;
  // A refused address is ignored here, and TRUE tells WebKit that the decision is made. Returning
  // TRUE without deciding would leave the navigation pending.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Reports the start and the end of a load; the redirect and commit stages between them are passed
// over. The first finished load also starts the placeholder's time limit.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  PageLoadKind kind;
  if (event == WEBKIT_LOAD_STARTED) {
    kind = PageLoadKind::started;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    kind = PageLoadKind::finished;
  } else {
    return;
  }
  auto* link = static_cast<WindowLink*>(data);
  WindowRecord* record = link->core->find(link->id);
  // Only the first finished load starts the timer, so later navigations do not add more of them.
  if (record && kind == PageLoadKind::finished && !record->loaded_once) {
    record->loaded_once = true;
    // A page that never says it has painted still shows, a moment later.
    if (record->placeholder) {
      // The closure keeps the core alive and finds the window again by id, since it may have
      // closed in the meantime. If `reveal_page` came first, dropping again does nothing.
      link->core->post_after(record->placeholder_limit, [core = link->core->shared_from_this(), id = record->id] {
        if (auto* r = core->find(id)) drop_placeholder(*r);
      });
    }
  }
  if (!record || !record->on_page_load) return;
  const char* uri = webkit_web_view_get_uri(view);
  auto callback = record->on_page_load;
  callback(link->core->handle(*record), PageLoad{kind, uri ? uri : ""});
}

// On success the caller owns one reference to the pixbuf; otherwise it gets GDK's error text, or a
// general one when GDK gave none.
std::expected<GdkPixbuf*, std::string> decode_png(const std::string& png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) {
    std::string text = error ? error->message : "no PNG loader";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                               &error) != FALSE;
  // A loader must be closed before its last reference goes, even after a failed write. The error
  // is then not passed again, because GLib requires an empty `GError` and the write has already
  // filled it.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
  GdkPixbuf* pixbuf = (written && closed) ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The pixbuf belongs to the loader, so it needs its own reference before the loader is released.
  if (pixbuf) g_object_ref(pixbuf);
  std::string text = error ? error->message : "not a PNG image";
  g_clear_error(&error);
  g_object_unref(loader);
  if (!pixbuf) return std::unexpected(text);
  return pixbuf;
}

// Calls `on_first_frame` at most once per window. The flag is set before the call, so a redraw
// caused by the callback does not call it again. The callback may close the window, so callers
// must not touch the record afterwards.
void first_frame_drawn(Core& core, WindowRecord& record) {
  if (record.first_frame_seen) return;
  record.first_frame_seen = true;
  if (!record.on_first_frame) return;
  auto callback = record.on_first_frame;
  callback(core.handle(record));
}

// Paints the placeholder from a cached pixbuf, drawing the SVG anew when the widget's size has
// changed. The size is in GTK's units, the pixbuf in device pixels: 800 x 600 at scale 2 needs
// 1600 x 1200.
gboolean on_placeholder_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  WindowRecord* record = link->core->find(link->id);
  if (!record || !record->placeholder_svg) return FALSE;
  const Size size{gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
  if (size.width <= 0 || size.height <= 0) return FALSE;
  const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
  // `get` waits for the worker if it is still drawing, and leaves the future invalid, so this
  // block runs once at most.
  if (record->placeholder_early.valid()) {
    // Drawn meanwhile for the size the window was made with.
    GdkPixbuf* early = record->placeholder_early.get();
    // The early picture was drawn one pixel to a unit, so it fits only at scale 1 and at the very
    // same size. Otherwise it is released and the SVG is drawn again below.
    if (record->placeholder_early_size == size && scale == 1) {
      if (record->placeholder_pixbuf) g_object_unref(record->placeholder_pixbuf);
      record->placeholder_pixbuf = early;
      record->placeholder_drawn_at = size;
    } else if (early) {
      g_object_unref(early);
    }
  }
  if (!record->placeholder_pixbuf || record->placeholder_drawn_at != size) {
    if (record->placeholder_pixbuf) g_object_unref(record->placeholder_pixbuf);
    record->placeholder_pixbuf = render_svg(record->placeholder_svg(size), size.width * scale, size.height * scale);
    record->placeholder_drawn_at = size;
  }
  if (!record->placeholder_pixbuf) return FALSE;  // the background colours show
  cairo_save(cr);
  // Undoes GTK's own scaling: at scale 2 a pixbuf 1600 pixels wide covers 800 units, one image
  // pixel to each device pixel.
  cairo_scale(cr, 1.0 / scale, 1.0 / scale);
  gdk_cairo_set_source_pixbuf(cr, record->placeholder_pixbuf, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  first_frame_drawn(*link->core, *record);
  return TRUE;
}

// Tells of the first frame for windows without a placeholder. FALSE leaves the drawing itself
// untouched.
gboolean on_window_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  if (WindowRecord* record = link->core->find(link->id)) first_frame_drawn(*link->core, *record);
  return FALSE;
}

// A hidden window whose page is to paint before it shows is mapped
// beneath the other windows, where WebKit draws it as in any shown window
// (a window beneath another is not hidden to its page). A window manager
// keeps it below the others from its map on; without one, GTK raises a
// window it maps, and it goes to the bottom again before anything of it is
// drawn (the X server draws no background for it), so the screen keeps
// what it showed.
void map_beneath(WindowRecord& r) {
  r.beneath = true;
  GtkWidget* widget = GTK_WIDGET(r.window);
  gtk_window_set_focus_on_map(r.window, FALSE);
  gtk_window_set_keep_below(r.window, TRUE);
  gtk_widget_show(widget);
  if (GdkWindow* native = gtk_widget_get_window(widget)) gdk_window_lower(native);
}

// The window beneath comes up: shown, over the others.
void bring_up(WindowRecord& r) {
  if (!r.beneath) return;
  r.beneath = false;
  gtk_window_set_keep_below(r.window, FALSE);
  gtk_window_set_focus_on_map(r.window, TRUE);
  if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(r.window))) gdk_window_raise(native);
}

// Two animation frames after the load event the page is on the window.
constexpr const char* kPainted =
    "await new Promise(function (done) {\n"
    "  function painted() {\n"
    "    requestAnimationFrame(function () { requestAnimationFrame(function () { done(); }); });\n"
    "  }\n"
    "  if (document.readyState === 'complete') painted(); else addEventListener('load', painted, {once: true});\n"
    "});\n"
    "return document.URL;\n";

struct PaintWait {
  std::weak_ptr<Core> core;
  std::function<void()> painted;
};

void on_painted_answer(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PaintWait> wait(static_cast<PaintWait*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // No answer (the document went meanwhile, the page failed): the limit.
  const bool answered = value && jsc_value_is_string(value);
  if (value) g_object_unref(value);
  g_clear_error(&error);
  if (!answered) return;
  if (auto core = wait->core.lock()) core->post(std::move(wait->painted));
}

}  // namespace

// The SVG drawn at `width` x `height` device pixels; nullptr when the
// system cannot draw it.
GdkPixbuf* render_svg(const std::string& svg, int width, int height) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &error);
  g_clear_error(&error);
  if (!loader) return nullptr;
  // The size has to be set before any data is written: the loader ignores it once it has settled
  // the image's dimensions.
  gdk_pixbuf_loader_set_size(loader, width, height);
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(),
                                               &error) != FALSE;
  g_clear_error(&error);
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
  g_clear_error(&error);
  GdkPixbuf* pixbuf = (written && closed) ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// Uncovers the page and frees all that the placeholder used. Every field is emptied, so the time
// limit and `reveal_page` may both come here in either order, and the second finds nothing to do.
void drop_placeholder(WindowRecord& record) {
  if (record.placeholder_early.valid()) {
    // A picture that no draw has collected is still owned by the future. Taking it out waits for
    // the worker to finish, then releases it.
    if (GdkPixbuf* early = record.placeholder_early.get()) g_object_unref(early);
  }
  if (record.placeholder) gtk_widget_destroy(record.placeholder);
  record.placeholder = nullptr;
  if (record.placeholder_pixbuf) g_object_unref(record.placeholder_pixbuf);
  record.placeholder_pixbuf = nullptr;
  record.placeholder_svg = nullptr;
}

// To be called once the record has its window, view and id, as the links copy the id. GLib frees
// each link together with its connection.
void connect_view_signals(Core& core, WindowRecord& record, WebKitUserContentManager*) {
  GtkWidget* window = GTK_WIDGET(record.window);
  g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete_event), new_link(core, record),
                        free_window_link, GConnectFlags{});
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), new_link(core, record), free_window_link,
                        GConnectFlags{});
  g_signal_connect_data(window, "configure-event", G_CALLBACK(on_configure), new_link(core, record), free_window_link,
                        GConnectFlags{});
  g_signal_connect_data(window, "window-state-event", G_CALLBACK(on_window_state), new_link(core, record),
                        free_window_link, GConnectFlags{});
  g_signal_connect_data(record.view, "decide-policy", G_CALLBACK(on_decide_policy), new_link(core, record),
                        free_window_link, GConnectFlags{});
  g_signal_connect_data(record.view, "load-changed", G_CALLBACK(on_load_changed), new_link(core, record),
                        free_window_link, GConnectFlags{});
  connect_print_signal(core, record);
}

std::expected<Window, std::string> Core::create_window_now(WindowOptions wanted) {
  if (auto allowed = may_open(wanted.label); !allowed) return std::unexpected(allowed.error());
  GList* icons = nullptr;
  auto free_icons = [&icons] { g_list_free_full(icons, g_object_unref); };
  if (!wanted.icon_png.empty()) {
    std::vector<const std::string*> pngs{&wanted.icon_png};
    for (const auto& more : wanted.more_icon_pngs) pngs.push_back(&more);
    for (const std::string* png : pngs) {
      auto decoded = decode_png(*png);
      if (!decoded) {
        free_icons();
        return std::unexpected("window icon: " + decoded.error());
      }
      icons = g_list_append(icons, *decoded);
    }
  }

  auto record = std::make_unique<WindowRecord>();
  record->label = wanted.label;
  record->navigation_filter = std::move(wanted.navigation_filter);
  record->on_page_load = std::move(wanted.on_page_load);
  record->silent_printing = std::move(wanted.silent_printing);
  record->on_close_request = std::move(wanted.on_close_request);
  record->placeholder_svg = std::move(wanted.placeholder_svg);
  record->placeholder_limit = wanted.placeholder_limit;
  record->on_first_frame = std::move(wanted.on_first_frame);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  record->window = window;
  gtk_window_set_application(window, gtk_app);
  gtk_window_set_title(window, wanted.title.c_str());
  // Never larger than the screen's work area: without a window manager
  // (a kiosk till) nothing else would keep the window on the screen.
  Size fitted = wanted.inner_size;
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      if (area.width > 0 && area.height > 0) fitted = fit_to_work_area(fitted, Size{area.width, area.height});
    }
  }
  gtk_window_set_default_size(window, fitted.width, fitted.height);
  record->restore_size = fitted;
  if (wanted.min_inner_size) {
    GdkGeometry geometry{};
    const Size min = fit_to_work_area(*wanted.min_inner_size, fitted);
    geometry.min_width = min.width;
    geometry.min_height = min.height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  // Fitted to the work area: centred there too.
  if (wanted.centered || fitted != wanted.inner_size) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, wanted.resizable);
  gtk_window_set_decorated(window, wanted.decorated);
  if (icons) {
    gtk_window_set_icon_list(window, icons);
    free_icons();
  }
  if (wanted.maximized) gtk_window_maximize(window);
  if (wanted.window_background) {
    record->css = gtk_css_provider_new();
    const std::string css = "* { background-color: " + css_color(*wanted.window_background) + "; }";
    gtk_css_provider_load_from_data(record->css, css.c_str(), static_cast<gssize>(css.size()), nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                   GTK_STYLE_PROVIDER(record->css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (spare_view) {
    // The process started ahead (App::start_next_web_process) becomes this
    // view's; the spare view itself goes.
    record->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", spare_view,
                                                "user-content-manager", content, nullptr));
    drop_spare_view();
  } else {
    record->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager", content, nullptr));
  }
  if (wanted.webview_background) {
    const GdkRGBA color = to_gdk(*wanted.webview_background);
    webkit_web_view_set_background_color(record->view, &color);
  }
  if (!wanted.init_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(wanted.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WindowRecord& r = add_window(std::move(record));
  connect_view_signals(*this, r, content);
  register_script_channels(*this, r, content);
  g_object_unref(content);  // the view keeps it

  if (r.placeholder_svg) {
    // The view lies under the placeholder, mapped, so that its page runs
    // and paints as in any shown window.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(r.view));
    r.placeholder = gtk_drawing_area_new();
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), r.placeholder);
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), r.placeholder, TRUE);
    g_signal_connect_data(r.placeholder, "draw", G_CALLBACK(on_placeholder_draw), new_link(*this, r),
                          free_window_link, GConnectFlags{});
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show_all(overlay);
    // The first drawing of an SVG in this process is slow (the renderer
    // and its fonts load): it begins now, beside the window's and the
    // view's own start, for the size the window is made with.
    r.placeholder_early_size = fitted;
    std::string svg = r.placeholder_svg(fitted);
    if (first_placeholder.valid() && first_placeholder_size == fitted && first_placeholder_svg == svg) {
      // Drawn since the application was made (AppOptions::first_placeholder).
      r.placeholder_early = std::move(first_placeholder);
    } else {
      r.placeholder_early = std::async(std::launch::async, [svg = std::move(svg), fitted] {
        return render_svg(svg, fitted.width, fitted.height);
      });
    }
  } else {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(r.view));
    gtk_widget_show(GTK_WIDGET(r.view));
    if (r.on_first_frame)
      g_signal_connect_data(window, "draw", G_CALLBACK(on_window_draw), new_link(*this, r), free_window_link,
                            G_CONNECT_AFTER);
  }
  if (wanted.visible) gtk_widget_show(GTK_WIDGET(window));
  Window made = handle(r);
  if (!wanted.url.empty()) webkit_web_view_load_uri(r.view, wanted.url.c_str());
  return made;
}

void Core::carry_out(WindowRecordBase& base, WindowRequest request) {
  auto& r = static_cast<WindowRecord&>(base);
  switch (request) {
    case WindowRequest::show:
      bring_up(r);
      gtk_widget_show(GTK_WIDGET(r.window));
      break;
    case WindowRequest::focus:
      bring_up(r);
      gtk_window_present(r.window);
      gtk_widget_grab_focus(GTK_WIDGET(r.view));
      break;
    case WindowRequest::unminimize:
      gtk_window_deiconify(r.window);
      break;
    case WindowRequest::close: {
      r.closing_on_request = true;
      if (gtk_widget_get_realized(GTK_WIDGET(r.window))) {
        gtk_window_close(r.window);
        break;
      }
      // A window never shown gets no delete event (GTK closes only a
      // realised one): the same close, at once.
      const std::uint64_t id = r.id;
      if (!exiting) emit(RunEvent{RunEventKind::window_close_requested, r.label, std::nullopt});
      if (WindowRecord* still = find(id)) gtk_widget_destroy(GTK_WIDGET(still->window));
      break;
    }
    case WindowRequest::reveal_page:
      drop_placeholder(r);
      break;
  }
}

void Core::eval_in_window(WindowRecordBase& base, const std::string& script) {
  webkit_web_view_evaluate_javascript(static_cast<WindowRecord&>(base).view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Core::load_in_window(WindowRecordBase& base, const std::string& url) {
  webkit_web_view_load_uri(static_cast<WindowRecord&>(base).view, url.c_str());
}

WindowState Core::window_state(WindowRecordBase& base) {
  auto* r = static_cast<WindowRecord*>(&base);
  WindowState s;
  const char* title = gtk_window_get_title(r->window);
  s.title = title ? title : "";
  const char* uri = webkit_web_view_get_uri(r->view);
  s.url = uri ? uri : "";
  gtk_window_get_size(r->window, &s.inner_size.width, &s.inner_size.height);
  s.visible = gtk_widget_get_visible(GTK_WIDGET(r->window)) && !r->beneath;
  s.maximized = r->maximized;
  s.restore_size = r->maximized ? r->restore_size : s.inner_size;
  s.minimized = r->minimized;
  s.focused = gtk_window_is_active(r->window);
  return s;
}

void Core::show_when_painted(WindowRecordBase& base, std::chrono::milliseconds at_most, std::function<void()> shown) {
  auto& r = static_cast<WindowRecord&>(base);
  // Whichever comes first: the page's answer that it has painted (the
  // window waits beneath the others meanwhile), or `at_most`. A window on
  // the screen already has nothing to wait for.
  std::weak_ptr<Core> weak = shared_from_this();
  // Only run while the application is there (show_once), so `this` is too.
  auto finish = show_once(r.id, [this](WindowRecordBase& w) { carry_out(w, WindowRequest::show); }, std::move(shown));
  if (gtk_widget_get_visible(GTK_WIDGET(r.window)) && !r.beneath) {
    finish();
    return;
  }
  post_after(at_most, finish);
  // A page still on its way (or none yet) cannot say so: the limit.
  if (!r.loaded_once || webkit_web_view_is_loading(r.view)) return;
  if (!r.beneath) map_beneath(r);
  webkit_web_view_call_async_javascript_function(r.view, kPainted, -1, nullptr, nullptr, nullptr, nullptr,
                                                  on_painted_answer, new PaintWait{weak, finish});
}

}  // namespace detail

}  // namespace kv::platform::webview
