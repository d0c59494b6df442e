// Shared inner state of the browser webview backend.
//
// One browser process shows every window: the first as the app window it
// starts with, later ones as app popups that an existing window opens. Each
// window is a page target driven through its own session on the pipe.
//
// Threading: the UI thread is the thread that created the App; it runs the
// event loop (a queue of tasks), every callback and every window operation.
// The connection's reader thread only answers waiting commands, claims new
// targets a window creation waits for, and queues everything else. `mutex`
// guards the queue and the claim too (portable/webview_core.h: the rest);
// only the UI thread adds or removes windows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/browser/connection.h"
#include "platform/browser/first_frame.h"
#include "platform/browser/os.h"
#include "platform/portable/webview_core.h"
#include "platform/process.h"
#include "platform/webview.h"

namespace kv::platform::webview::detail {

using browser::Json;

struct Screen {
  int left = 0;
  int top = 0;
  int width = 1280;
  int height = 800;
};

struct WindowRecord : WindowRecordBase {
  std::string title;
  std::string target_id;
  std::string session_id;
  std::int64_t window_id = 0;  // the browser's window
  std::function<bool(const std::string&)> navigation_filter;
  std::function<void(const Window&, const PageLoad&)> on_page_load;
  Size size{800, 600};
  // Last seen by the browser (kept for when the window is already gone):
  // the size while not maximised, and whether it is maximised.
  Size restore_size{800, 600};
  bool maximized = false;
  bool centered = false;
  bool maximize_on_show = false;
  bool shown = false;
  bool show_on_load = false;  // shown once its first page has painted
  std::uint64_t mark = 0;  // of its placeholder document
  bool opens_blank = false;  // a popup: its first document is about:blank
  bool draws_placeholder = false;  // its placeholder has a drawing (the first window only)
  std::function<void(const Window&)> on_first_frame;
  // Set once it has been told (here, or by the first frame's own thread).
  std::shared_ptr<std::atomic<bool>> first_frame_told = std::make_shared<std::atomic<bool>>(false);
  // The main frame, as the caller sees addresses.
  std::string url;
  bool on_placeholder = true;
  bool loading = false;
  bool close_announced = false;
  // Asked before a close by the user (close_guard_script holds it with the
  // browser's leave question; unset: never asked).
  std::function<bool(const Window&)> on_close_request;
  bool browser_navigating = false;   // the browser began a navigation of its own (a reload)
  bool close_held = false;           // the page held its leaving as a close
  bool leave_question_open = false;  // the browser's leave question waits for its answer
  // Its init script, for the frames of other sites too.
  std::string init_script;
  // Execution contexts of the page and its frames: session -> id -> origin.
  std::map<std::string, std::map<std::int64_t, std::string>> origins;
};

struct Core : CoreBase {
  explicit Core(AppOptions o) : CoreBase(std::move(o)) {}
  ~Core() override;

  std::filesystem::path browser_program;
  std::vector<std::string> scheme_names;

  std::deque<std::function<void()>> queue;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;
  bool stop_loop = false;
  // A window creation waiting for its page target (reader thread fills it).
  struct Claim {
    bool active = false;
    std::string opener;  // the window that opens it; empty: the first window
    std::optional<Json> attached;  // the Target.attachedToTarget parameters
  } claim;

  // UI thread only.
  std::optional<platform::Process> browser;
  std::unique_ptr<browser::Connection> connection;
  std::filesystem::path profile_dir;
  bool temporary_profile = false;
  Screen screen;
  std::map<std::string, std::uint64_t> session_window;  // page and frame sessions -> window id
  std::uint64_t next_mark = 1;
  // The first window's first frame (platform/browser/first_frame.h) until
  // the browser's window is on the screen and has drawn there.
  std::unique_ptr<browser::FirstFrame> first_frame;
  std::uint64_t first_frame_window = 0;
  std::jthread signal_watcher;
  std::jthread instance_watcher;

  std::shared_ptr<Core> shared_from_this() { return std::static_pointer_cast<Core>(CoreBase::shared_from_this()); }

  void post(std::function<void()> fn) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;

  WindowRecord* find(std::uint64_t id) { return static_cast<WindowRecord*>(find_record(id)); }
  WindowRecord* find_by_session(const std::string& session);

  // UI thread.
  void end_loop() override;
  void window_gone(std::uint64_t id);
  std::expected<Window, std::string> create_window_now(WindowOptions wanted) override;
  void carry_out(WindowRecordBase& r, WindowRequest request) override;
  void eval_in_window(WindowRecordBase& r, const std::string& script) override;
  void load_in_window(WindowRecordBase& r, const std::string& url) override;
  void show_when_painted(WindowRecordBase& r, std::chrono::milliseconds at_most, std::function<void()> shown) override;
  WindowState window_state(WindowRecordBase& r) override;
  browser::Reply call(const std::string& method, const Json& params = Json::object(), const std::string& session = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  void send(const std::string& method, const Json& params = Json::object(), const std::string& session = {});
  // The command that loads `url` in the window, unless its filter refuses
  // an address that no request shows it (then nothing).
  std::optional<browser::Command> navigation(WindowRecord& r, const std::string& url);
  void navigate(WindowRecord& r, const std::string& url);
  void place_visible(WindowRecord& r);
  // The windows waiting off the screen kept out of the taskbar (Windows).
  void settle_windows();
  // Takes note of the window's bounds as Browser.getWindowForTarget gives
  // them.
  void note_bounds(WindowRecord& r, const Json& window_for_target);
  // Every second: the bounds of the windows on the screen.
  void watch_bounds();
  bool watching_bounds = false;
  // Waits (at most `limit`) until the window's document (its placeholder,
  // when `placeholder`) has painted.
  void wait_painted(WindowRecord& r, std::chrono::milliseconds limit, bool placeholder);
  void handle_event(const std::string& method, const Json& params, const std::string& session);
  void browser_gone(const std::string& why);
  void shut_browser();
  // Shows the first frame of the first window, to be `id`, if it asks for one.
  void show_first_frame(const WindowOptions& wanted, std::uint64_t id,
                        const std::shared_ptr<std::atomic<bool>>& told);
  // Once the window is on the screen: closed when the browser has drawn it
  // there (two animation frames), at the latest a second later.
  void close_first_frame_once_drawn(WindowRecord& r);
  void close_first_frame();

  // Reader thread.
  void on_browser_event(const std::string& method, const Json& params, const std::string& session);

 private:
  // `launched` runs as soon as the browser's process is there, before its
  // start is waited for.
  std::expected<void, std::string> start_browser(const WindowOptions& first, const std::string& placeholder,
                                                 const std::function<void()>& launched);
  std::expected<Json, std::string> wait_claim(std::chrono::milliseconds limit);
  std::expected<void, std::string> set_up_session(WindowRecord& r, bool waiting, const WindowOptions& wanted);
  std::expected<void, std::string> set_up_frame_session(const std::string& session);
  void handle_request(WindowRecord& r, const std::string& session, const Json& params);
  void handle_binding(WindowRecord& r, const std::string& session, const Json& params);
  // The leave question of a close the page held: the caller's answer, the
  // window kept or let go.
  void answer_close(WindowRecord& r);
  void handle_attached(const Json& params, const std::string& parent_session);
  void handle_detached(const Json& params);
};

}  // namespace kv::platform::webview::detail
