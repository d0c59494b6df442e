// The portable half of a webview backend: what App and Window do the same
// way whatever shows the windows. Each backend's Core (platform/gtk,
// platform/browser) derives from CoreBase and adds only its native part: its
// event loop, its windows and pages. App and Window (platform/webview.h)
// reach the native part through the virtual functions below.
// Not a face of the platform: only the webview backends include it.
//
// Threading: `mutex` guards the window table's labels and ids (read from any
// thread), the run flags and the state map; only the UI thread adds or
// removes windows, so it may use a record without holding the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "platform/webview.h"

namespace kv::platform::webview::detail {

// What the window table knows of every window; each backend's record
// derives from it.
struct WindowRecordBase {
  virtual ~WindowRecordBase() = default;
  std::uint64_t id = 0;
  std::string label;
};

// Everything the application was given is well formed: the scheme names
// (as `valid_scheme_name` of the backend judges them) and the script
// channels' names, each given once.
std::expected<void, std::string> check_names(const AppOptions& options,
                                             bool (*valid_scheme_name)(const std::string&));

// What a Window handle asks of its window (besides a script and its state).
enum class WindowRequest { show, focus, unminimize, close, reveal_page };

struct CoreBase : std::enable_shared_from_this<CoreBase> {
  explicit CoreBase(AppOptions o) : options(std::move(o)), ui_thread(std::this_thread::get_id()) {}
  virtual ~CoreBase() = default;
  CoreBase(const CoreBase&) = delete;
  CoreBase& operator=(const CoreBase&) = delete;

  AppOptions options;
  const std::thread::id ui_thread;

  std::mutex mutex;
  std::condition_variable cv;  // signalled when a cross-thread call completes or the loop ends
  std::map<std::uint64_t, std::unique_ptr<WindowRecordBase>> windows;
  std::map<std::type_index, std::shared_ptr<void>> state;
  std::uint64_t next_window_id = 1;
  bool running = false;   // run() has started
  bool finished = false;  // the event loop has ended

  std::atomic<bool> exiting{false};
  // UI thread only.
  int exit_code = 0;
  std::optional<std::string> setup_error;

  App app() { return App(shared_from_this()); }
  Window handle(const WindowRecordBase& r) { return Window(shared_from_this(), r.label, r.id); }
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  // Native: queues `fn` for the UI thread (always later, in order), at once
  // or once `delay` has passed; dropped once the loop has ended.
  virtual void post(std::function<void()> fn) = 0;
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Runs `fn` now when on the UI thread, otherwise queues it.
  void on_ui(std::function<void()> fn);
  // Runs `fn` on the UI thread and waits for its result; nullopt when the loop
  // has ended before it could run.
  template <class R>
  std::optional<R> call_on_ui(std::function<R()> fn);

  // The record with this id, nullptr when that window is gone.
  WindowRecordBase* find_record(std::uint64_t id);

  // run(): false (after saying why on standard error) when it may not start:
  // not on the UI thread, or started before.
  bool begin_run();
  // Runs the setup callback; false when it failed (run() then ends with 1).
  bool run_setup();
  // The loop has ended: the setup's error goes to standard error, or else
  // the exit event is raised.
  void end_run();
  // Callbacks may hold handles to this application; dropping them breaks
  // those cycles.
  void drop_callbacks();

  // UI thread.
  void emit(const RunEvent& event);
  // Raises exit_requested (once), then ends the loop.
  void request_exit(std::optional<int> code);
  // A termination request or the session's end: the callback, then the exit
  // with `code`.
  void terminate(Termination kind, int code);
  void second_instance(const std::vector<std::string>& args, const std::string& cwd);
  // What the page posted on a channel, answered by that channel's handler.
  ScriptReply answer_script(const ScriptMessage& message);
  // A request under one of the application's schemes, answered by its handler.
  SchemeResponse serve_scheme(const std::string& scheme, const SchemeRequest& request);

  // A new window may have this label: not empty, not taken, and the
  // application is not ending.
  std::expected<void, std::string> may_open(const std::string& label);
  // Gives the record its id and puts it in the table.
  template <class R>
  R& add_window(std::unique_ptr<R> record);
  // Takes the record out of the table; `last`: no window is left.
  std::unique_ptr<WindowRecordBase> take_window(std::uint64_t id, bool& last);

  // Native: the windows themselves, on the UI thread.
  virtual std::expected<Window, std::string> create_window_now(WindowOptions wanted) = 0;
  virtual void carry_out(WindowRecordBase& r, WindowRequest request) = 0;
  virtual void eval_in_window(WindowRecordBase& r, const std::string& script) = 0;
  virtual void load_in_window(WindowRecordBase& r, const std::string& url) = 0;
  // Shows the window once its page has painted, at the latest after
  // `at_most` (the default: after `at_most`), then runs `shown`.
  virtual void show_when_painted(WindowRecordBase& r, std::chrono::milliseconds at_most, std::function<void()> shown);
  // For show_when_painted: a function that, the first time it is called on
  // the UI thread, shows the window (unless it is gone) and runs `shown`;
  // later calls do nothing (the page's answer and the limit both call it).
  std::function<void()> show_once(std::uint64_t id, std::function<void()> shown);
  virtual WindowState window_state(WindowRecordBase& r) = 0;
  // Native: ends the event loop (after exit_requested).
  virtual void end_loop() = 0;
  // Native, UI thread: starts ahead the web process the next window's page
  // will run in, where the backend has such processes of its own (nothing
  // where the engine starts them itself).
  virtual void start_next_web_process() {}
};

template <class R>
std::optional<R> CoreBase::call_on_ui(std::function<R()> fn) {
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

template <class R>
R& CoreBase::add_window(std::unique_ptr<R> record) {
  R& r = *record;
  std::lock_guard lock(mutex);
  if (r.id == 0) r.id = next_window_id++;  // else reserved by the backend
  windows.emplace(r.id, std::move(record));
  return r;
}

}  // namespace kv::platform::webview::detail
