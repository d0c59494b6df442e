// Shared inner state of the GTK + WebKitGTK webview backend.
//
// Threading: GTK objects are touched only on the UI thread. `mutex` guards
// the window table's labels and ids (read from any thread), the run flags and
// the state map; the UI thread is the only one that adds or removes windows,
// so it may use the GTK pointers of a record without holding the lock.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>

#include "platform/webview.h"

namespace kv::platform::webview::detail {

struct WindowRecord {
  std::uint64_t id = 0;
  std::string label;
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
};

struct Core : std::enable_shared_from_this<Core> {
  explicit Core(AppOptions o) : options(std::move(o)), ui_thread(std::this_thread::get_id()) {}
  ~Core();

  AppOptions options;
  const std::thread::id ui_thread;

  // Set up by App::create (the context by web_context()), released with
  // the core.
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* context = nullptr;

  std::mutex mutex;
  std::condition_variable cv;  // signalled when a cross-thread call completes or the loop ends
  std::map<std::uint64_t, std::unique_ptr<WindowRecord>> windows;
  std::map<std::type_index, std::shared_ptr<void>> state;
  std::uint64_t next_window_id = 1;
  // UI thread: a view of no window whose web process the next window's view
  // takes over (App::start_next_web_process); given up once it has.
  WebKitWebView* spare_view = nullptr;
  // AppOptions::first_placeholder being drawn; taken by the first window
  // that shows this document at this size.
  std::future<GdkPixbuf*> first_placeholder;
  std::string first_placeholder_svg;
  Size first_placeholder_size{};
  bool spare_started = false;
  bool running = false;   // run() has started
  bool finished = false;  // the event loop has ended

  // UI thread only.
  bool set_up = false;
  bool exiting = false;
  bool held = false;
  int exit_code = 0;
  std::optional<std::string> setup_error;
  unsigned signal_sources[3] = {0, 0, 0};

  App app() { return App(shared_from_this()); }
  Window handle(const WindowRecord& r) { return Window(shared_from_this(), r.label, r.id); }
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  // Queues `fn` for the UI thread (always later, in order).
  void post(std::function<void()> fn);
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs `fn` now when on the UI thread, otherwise queues it.
  void on_ui(std::function<void()> fn);
  // Runs `fn` on the UI thread and waits for its result; nullopt when the loop
  // has ended before it could run.
  template <class R>
  std::optional<R> call_on_ui(std::function<R()> fn);

  // UI thread: the record with this id, nullptr when that window is gone.
  WindowRecord* find(std::uint64_t id);
  WindowRecord* find_by_view(WebKitWebView* view);

  // UI thread.
  void emit(const RunEvent& event);
  void request_exit(std::optional<int> code);
  void window_destroyed(std::uint64_t id);
  std::expected<Window, std::string> create_window_now(WindowOptions wanted);
  void drop_spare_view();
  // The web context, made (with the schemes) on first use.
  WebKitWebContext* web_context();
};

template <class R>
std::optional<R> Core::call_on_ui(std::function<R()> fn) {
  if (on_ui_thread()) return fn();
  struct Slot {
    bool done = false;
    std::optional<R> value;
  };
  auto slot = std::make_shared<Slot>();
  auto self = shared_from_this();
  post([self, slot, fn = std::move(fn)] {
    R r = fn();
    std::lock_guard lock(self->mutex);
    slot->value = std::move(r);
    slot->done = true;
    self->cv.notify_all();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return slot->done || finished; });
  return slot->done ? std::move(slot->value) : std::nullopt;
}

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
