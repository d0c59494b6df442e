// Shared inner state of the GTK + WebKitGTK webview backend.
//
// Threading: GTK objects are touched only on the UI thread (the portable
// half, portable/webview_core.h, says what `mutex` guards); the UI thread is
// the only one that adds or removes windows, so it may use the GTK pointers of
// a record without holding the lock.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/portable/webview_core.h"
#include "platform/webview.h"

namespace kv::platform::webview::detail {

struct WindowRecord : WindowRecordBase {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkCssProvider* css = nullptr;
  std::function<bool(const std::string&)> navigation_filter;
  std::function<void(const Window&, const PageLoad&)> on_page_load;
  std::optional<SilentPrinting> silent_printing;
  std::function<bool(const Window&)> on_close_request;
  bool closing_on_request = false;  // Window::close(): no question
  bool minimized = false;
  bool maximized = false;
  Size restore_size{};  // the last size while not maximised
  // The native placeholder over the view until the page has painted.
  GtkWidget* placeholder = nullptr;
  std::function<std::string(Size)> placeholder_svg;
  std::chrono::milliseconds placeholder_limit{1000};
  GdkPixbuf* placeholder_pixbuf = nullptr;  // drawn at placeholder_drawn_at
  std::future<GdkPixbuf*> placeholder_early;  // being drawn at placeholder_early_size
  Size placeholder_early_size{};
  Size placeholder_drawn_at{};
  bool loaded_once = false;
  std::function<void(const Window&)> on_first_frame;
  bool first_frame_seen = false;
  // Mapped beneath the other windows while its page paints
  // (Window::show_when_painted): not yet shown as far as anyone can see.
  bool beneath = false;
};

struct Core : CoreBase {
  explicit Core(AppOptions o) : CoreBase(std::move(o)) {}
  ~Core() override;

  // Set up by App::create (the context by web_context()), released with
  // the core.
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* context = nullptr;

  // UI thread: a view of no window whose web process the next window's view
  // takes over (start_next_web_process); given up once it has.
  WebKitWebView* spare_view = nullptr;
  // AppOptions::first_placeholder being drawn; taken by the first window
  // that shows this document at this size.
  std::future<GdkPixbuf*> first_placeholder;
  std::string first_placeholder_svg;
  Size first_placeholder_size{};
  bool spare_started = false;

  // UI thread only.
  bool set_up = false;
  bool held = false;
  unsigned signal_sources[3] = {0, 0, 0};

  std::shared_ptr<Core> shared_from_this() { return std::static_pointer_cast<Core>(CoreBase::shared_from_this()); }

  // Queues `fn` for the UI thread (always later, in order).
  void post(std::function<void()> fn) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;

  // UI thread: the record with this id, nullptr when that window is gone.
  WindowRecord* find(std::uint64_t id) { return static_cast<WindowRecord*>(find_record(id)); }
  WindowRecord* find_by_view(WebKitWebView* view);

  // UI thread.
  void end_loop() override;
  void window_destroyed(std::uint64_t id);
  std::expected<Window, std::string> create_window_now(WindowOptions wanted) override;
  void carry_out(WindowRecordBase& r, WindowRequest request) override;
  void eval_in_window(WindowRecordBase& r, const std::string& script) override;
  void load_in_window(WindowRecordBase& r, const std::string& url) override;
  WindowState window_state(WindowRecordBase& r) override;
  void show_when_painted(WindowRecordBase& r, std::chrono::milliseconds at_most, std::function<void()> shown) override;
  void start_next_web_process() override;
  void drop_spare_view();
  // The web context, made (with the schemes) on first use.
  WebKitWebContext* web_context();
};

// Links a signal handler to a window by id, so that a late signal of a window
// that has gone finds nothing instead of a dangling record.
struct WindowLink {
  Core* core;
  std::uint64_t id;
};
void free_window_link(gpointer data, GClosure*);
// Removes the window's placeholder (if any), showing its view.
void drop_placeholder(WindowRecord& record);
// `svg` drawn at `width` x `height` device pixels; nullptr when the system
// cannot draw it. Any thread.
GdkPixbuf* render_svg(const std::string& svg, int width, int height);

// webview_window.cpp
void connect_view_signals(Core& core, WindowRecord& record, WebKitUserContentManager* content);
// webview_print.cpp
void connect_print_signal(Core& core, WindowRecord& record);
// webview_scheme.cpp
void register_schemes(Core& core);
void register_script_channels(Core& core, WindowRecord& record, WebKitUserContentManager* content);

}  // namespace kv::platform::webview::detail
