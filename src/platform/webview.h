// Desktop windows that show web pages, and the application that owns them.
//
// One App per process: a single-instance application with a UI thread (the
// thread that created it and runs it). Windows are reached through Window
// handles; every request on a handle (show, focus, un-minimise, close,
// evaluate a script) may be made from any thread, is carried out on the UI
// thread, and silently does nothing once the window is gone.
//
// Callbacks given in the options (setup, run events, second instance,
// navigation filter, page load, URI scheme, script messages, termination)
// always run on the UI thread.
//
// The facility knows nothing of what it shows: which page may do what is the
// caller's business (navigation filter, script message handler).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/drawing.h"

namespace kv::platform::webview {

namespace detail {
struct CoreBase;
}

class App;
class Window;

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// `wanted`, no wider and no taller than `area` (a screen's work area).
inline Size fit_to_work_area(Size wanted, Size area) {
  return Size{wanted.width < area.width ? wanted.width : area.width,
              wanted.height < area.height ? wanted.height : area.height};
}

struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Where a window of size `wanted` goes in the work area `area`: a size that
// fits stays, at the area's corner or centred as asked; one that does not
// fit is fitted and centred.
inline Rect place_in_work_area(Size wanted, Rect area, bool centered) {
  const Size fitted = fit_to_work_area(wanted, Size{area.width, area.height});
  if (!centered && fitted == wanted) return Rect{area.left, area.top, fitted.width, fitted.height};
  return Rect{area.left + (area.width - fitted.width) / 2, area.top + (area.height - fitted.height) / 2, fitted.width,
              fitted.height};
}

enum class PageLoadKind { started, finished };

struct PageLoad {
  PageLoadKind kind = PageLoadKind::started;
  std::string url{};  // the page's address at that moment
};

// The outcome of one silent print.
struct PrintOutcome {
  bool ok = false;
  std::string error{};  // why not, when !ok
};

// How a window prints silently: only its top-level page, and only while that
// page's address passes the window's navigation filter; to `printer` (empty:
// the system's default). A printer that is not there fails at once; a print
// system that has not answered within `answer_within` fails then. The window
// is never blocked. `on_outcome` runs on the UI thread once per print.
struct SilentPrinting {
  std::string printer{};
  std::chrono::milliseconds answer_within{10000};
  std::function<void(const Window&, const PrintOutcome&)> on_outcome{};
};

struct WindowOptions {
  std::string label{};  // unique among open windows, not empty
  std::string title{};
  std::string url{};  // loaded once the window exists
  Size inner_size{800, 600};  // also the size an un-maximised window returns to
  std::optional<Size> min_inner_size{};
  bool visible = true;     // shown at creation
  bool maximized = false;  // takes effect when the window is shown
  bool centered = false;
  bool resizable = true;
  bool decorated = true;  // title bar and borders
  // Window and webview are painted with these before any page has drawn.
  std::optional<Rgba> window_background{};
  std::optional<Rgba> webview_background{};
  // Runs in the top-level document of every page this window loads, before
  // the page's own scripts.
  std::string init_script{};
  // Asked for every navigation (also the first load and sub-frames) with the
  // target address; false cancels it. Unset: everything is allowed.
  std::function<bool(const std::string& url)> navigation_filter{};
  std::function<void(const Window&, const PageLoad&)> on_page_load{};
  // Asked when the user closes the window (its close button, the desktop's
  // close); false keeps it open, and no run event is raised. Window::close()
  // never asks. Unset: every close goes ahead. The browser backend holds
  // the close with the browser's leave question, which the browser raises
  // only after a user gesture in the page (each page it loads gets one), and
  // can take a step back through the browser's own Back (Alt+Left, a
  // mouse's back button) for a close.
  std::function<bool(const Window&)> on_close_request{};
  // PNG file contents; empty: the desktop's default icon.
  std::string icon_png{};
  // The same icon at other sizes (PNG file contents), so the desktop can
  // pick the fitting one for title bars, task switchers and docks.
  std::vector<std::string> more_icon_pngs{};
  // Files dropped on the webview reach the page as HTML drag-and-drop; the
  // facility itself never intercepts them (no window-level drop handling).
  // Silent printing: the page's window.print() goes to the printer without
  // the print dialog (GTK backend; see SilentPrinting). Unset: the dialog.
  std::optional<SilentPrinting> silent_printing{};
  // Drawn by the window itself over its webview from its first frame on,
  // until its page has painted: Window::reveal_page(), at the latest
  // `placeholder_limit` after the first finished load. Asked (on the UI
  // thread) for an SVG document of the window's inner size in CSS pixels,
  // again whenever that size changes. The browser backend asks once, for
  // the first window only (other windows open from a page: their first
  // frame has the background colour and the title): the drawing is the
  // document the browser starts with, the window comes on the screen as
  // soon as that has painted, and its page, once it has painted, replaces
  // it (reveal_page() does nothing there).
  // Unset, or an SVG the system cannot draw: the background colours.
  std::function<std::string(Size)> placeholder_svg{};
  std::chrono::milliseconds placeholder_limit{1000};
  // Browser backend, first window only: drawn by the program itself in a
  // window of its own at this window's place from the moment the window is
  // asked for until the browser's window is on the screen and drawn (see
  // platform/browser/first_frame.h), so that something is on the screen
  // while the browser still starts. Asked once, on that window's own thread,
  // for its size in CSS pixels (the inner size, fitted to the work area
  // where it is larger); it should look as placeholder_svg
  // does, so that the handover shows no jump. Unset, or no way to draw it
  // (no display the program can reach itself): the browser's window alone.
  // The GTK backend ignores it.
  std::function<drawing::Drawing(Size)> first_frame_drawing{};
  // Runs once on the UI thread as soon as the window has drawn its first
  // frame (its placeholder, or else its own first one), during the drawing:
  // it must return at once and ask nothing of the windows. The browser
  // backend tells it when the window first comes on the screen, where it
  // is only with something painted; with a first frame (first_frame_drawing),
  // once that has painted, on the first frame's own thread.
  std::function<void(const Window&)> on_first_frame{};
};

struct WindowState {
  std::string title{};
  std::string url{};
  Size inner_size{};
  // The size to give as WindowOptions::inner_size to open this window again
  // as it is when not maximised (while maximised: its size before that).
  Size restore_size{};
  bool visible = false;
  bool maximized = false;
  bool minimized = false;
  bool focused = false;  // the toplevel has the keyboard focus
};

// A handle to one window. Copyable, cheap; valid on any thread. A handle never
// reaches another window that later gets the same label.
class Window {
 public:
  Window() = default;

  const std::string& label() const { return label_; }
  // Whether the window is still open (it may close right after).
  bool exists() const;

  void show() const;
  // Shows the window once its current page has painted (a hidden window
  // that has loaded its page), at the latest `at_most` from now where the
  // backend cannot tell sooner; then `shown` runs on the UI thread, unless
  // the window is gone by then. Both backends learn the paint from the page
  // (two animation frames after its load) while the window waits where its
  // page draws but nobody sees it: off the screen (browser), or mapped at
  // its place beneath the other windows (GTK: for a window that another one
  // covers meanwhile, as the splash covers the main window). A window on the
  // screen already shows at once.
  void show_when_painted(std::chrono::milliseconds at_most, std::function<void()> shown = {}) const;
  void focus() const;  // raises the window and gives it the keyboard focus
  void unminimize() const;
  // An ordinary close request: the application sees window_close_requested.
  void close() const;
  // Runs `script` in the window's current page; the result is dropped.
  void eval(std::string script) const;
  // Loads `url` as the window's page, as if WindowOptions::url had been
  // `url` (the navigation filter is asked first): a window made ahead,
  // without a page, gets its page only when there is one.
  void load(std::string url) const;
  // The page has painted: the placeholder (WindowOptions::placeholder_svg)
  // gives way to it. Nothing when there is none (any longer).
  void reveal_page() const;

  // A snapshot taken on the UI thread; nullopt when the window is gone or the
  // application has stopped. From another thread it waits for the UI thread,
  // so never call it while the UI thread waits for the caller.
  std::optional<WindowState> state() const;

 private:
  friend struct detail::CoreBase;
  Window(std::shared_ptr<detail::CoreBase> core, std::string label, std::uint64_t id)
      : core_(std::move(core)), label_(std::move(label)), id_(id) {}
  std::shared_ptr<detail::CoreBase> core_;
  std::string label_;
  std::uint64_t id_ = 0;
};

enum class RunEventKind {
  exit_requested,          // the last window has gone, or quit() was called
  exit,                    // the event loop is ending
  window_close_requested,  // a window is about to close (the close goes ahead)
};

struct RunEvent {
  RunEventKind kind = RunEventKind::exit_requested;
  std::string label{};              // window_close_requested: the window's label
  std::optional<int> exit_code{};   // exit_requested by quit(), and exit
};

enum class Termination { interrupt, terminate, hang_up, session_end };

// A request for an address under a scheme served by the application.
// The GTK backend serves "myscheme://host/path" as it is; the browser backend
// serves it to the page at "http://host.myscheme.localhost/path" (a reserved
// loopback name it intercepts) and reports every address of it, everywhere
// in this interface, in the "myscheme://host/path" form.
struct SchemeRequest {
  std::string uri{};
  std::string path{};  // "/index.html" for "myscheme://host/index.html"
  std::string method{};
  std::string window_label{};  // empty when the requesting window is unknown
};

struct SchemeResponse {
  int status = 200;
  std::string mime_type = "application/octet-stream";
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // e.g. Content-Security-Policy
};

struct UriScheme {
  std::string name{};  // lower case, e.g. "kestavion"
  std::function<SchemeResponse(const SchemeRequest&)> handler{};
  bool secure = true;        // counts as a secure context, like https
  bool cors_enabled = true;  // may be fetched from its own and other pages
};

// A message posted by a page (any frame of a window's page):
//   await window.webkit.messageHandlers.<channel>.postMessage(value)
// resolves with the handler's reply (a JSON text, parsed for the page) or
// rejects with its error text.
struct ScriptMessage {
  std::string channel{};
  std::string window_label{};
  // The address of the window's top-level page when the message arrived
  // (also for messages posted from a sub-frame).
  std::string page_url{};
  // The origin ("scheme://host[:port]", "null" for an opaque one) of the
  // document that posted the message: the calling frame's own where the
  // backend can tell (browser), else the top-level page's (GTK).
  std::string frame_origin{};
  std::string body_json{};  // the posted value as JSON ("null" when it has none)
};

using ScriptReply = std::expected<std::string, std::string>;

struct ScriptChannel {
  std::string name{};
  std::function<ScriptReply(App&, const ScriptMessage&)> handler{};
};

struct AppOptions {
  // Reverse-domain identifier; the single-instance guard is keyed on it.
  std::string application_id{};
  // The windows' class as the desktop sees it (X11 WM_CLASS), matching the
  // desktop entry; empty: the backend's default.
  std::string window_class{};
  // Cookies, storage and caches persist here; unset: kept in memory only.
  std::optional<std::filesystem::path> data_directory{};
  std::vector<UriScheme> schemes{};
  std::vector<ScriptChannel> script_channels{};
  // Runs once in the first instance, on the UI thread, before any window.
  // An error ends run() with exit code 1 (the text goes to standard error).
  std::function<std::expected<void, std::string>(App&)> setup{};
  // Runs in the first instance when the program is started again; the second
  // process then ends. `args` starts with the program name as it was given.
  std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>
      on_second_instance{};
  std::function<void(App&, const RunEvent&)> on_run_event{};
  // SIGINT, SIGTERM, SIGHUP or the end of the desktop session. After the
  // callback the application quits with 128 + the signal number (0 for the
  // session's end), which raises exit_requested and exit as usual.
  std::function<void(App&, Termination)> on_termination{};
  // The engine behind the windows ended on its own while windows were open
  // (the browser backend's browser process died): every window is gone. The
  // text says what happened. After the callback the application quits with
  // exit code 0, as when its last window closes (exit_requested, exit).
  std::function<void(App&, const std::string& what)> on_engine_exit{};
  // Browser backend: the Chromium-family browser to drive; unset: the
  // system's own is looked up (see platform/browser/browser_locate.h).
  // The GTK backend ignores it.
  std::optional<std::filesystem::path> browser_program{};
  // Browser backend: the page's window.print() goes to the system's default
  // printer without a dialog (the browser's kiosk printing); the GTK backend
  // prints silently per window instead (WindowOptions::silent_printing).
  bool kiosk_printing = false;
  // GTK backend: the first window's placeholder (WindowOptions::
  // placeholder_svg), drawn on a thread of its own from App::create on,
  // while the rest of the start goes on: the first drawing of an SVG in a
  // process is slow. The window uses it when its placeholder_svg
  // gives this document at this size; otherwise it is dropped. The browser
  // backend ignores it.
  struct Placeholder {
    std::string svg{};
    Size size{};
  };
  std::optional<Placeholder> first_placeholder{};
};

// A handle to the application; copyable, usable on any thread.
class App {
 public:
  // Needs a display. Fails on an invalid application id or scheme name.
  static std::expected<App, std::string> create(AppOptions options);

  // On the thread that created the App, once. In the first instance: runs
  // setup, then the event loop until quit() or the last window's close, and
  // returns the exit code. In a second instance: hands the arguments and
  // working folder to the first one and returns at once (exit code 0).
  // The single-instance guard uses the D-Bus session bus; without one every
  // start is a first instance.
  int run(const std::vector<std::string>& args);

  // Any thread. Raises exit_requested, then ends the event loop: always
  // later on the UI thread, never inside the call (a caller may hold a lock
  // its run events take).
  void quit(int exit_code) const;
  // Any thread. `fn` runs later on the UI thread (dropped once the loop ended).
  void dispatch(std::function<void()> fn) const;
  // Any thread. `fn` runs on the UI thread once `delay` has passed (dropped
  // once the loop ended).
  void dispatch_after(std::chrono::milliseconds delay, std::function<void()> fn) const;
  bool on_ui_thread() const;

  // Any thread; from another thread it waits for the UI thread to create it.
  std::expected<Window, std::string> create_window(WindowOptions options) const;
  // Any thread.
  std::optional<Window> window(const std::string& label) const;
  // Any thread. Starts the web process of the next window that is created,
  // ahead of it, so that window's first page need not wait for one. The
  // process belongs to no window: it keeps no window open, and the run ends
  // as if it were not there. Once only; the browser backend has no such
  // process and does nothing.
  void start_next_web_process() const;

  // Application state: one shared object per type, set before or during run.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    set_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get_state(std::type_index(typeid(T))));
  }

 private:
  friend struct detail::CoreBase;
  explicit App(std::shared_ptr<detail::CoreBase> core) : core_(std::move(core)) {}
  void set_state(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> get_state(std::type_index type) const;
  std::shared_ptr<detail::CoreBase> core_;
};

// Hands `uri` (it must have a scheme, e.g. "https://..." or "mailto:...") to
// the desktop's default application for it. Any thread.
std::expected<void, std::string> open_with_default_handler(const std::string& uri);

}  // namespace kv::platform::webview
