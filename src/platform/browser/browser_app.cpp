// The application: single-instance guard, event loop, run events, dispatch
// to the UI thread, termination requests, the browser's life.
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/browser/browser_core.h"
#include "platform/browser/browser_locate.h"
#include "platform/signals.h"
#include "platform/system.h"

namespace kv::platform::webview {

namespace detail {

namespace {

// `first` bars only digits, so an element may begin with "_" or "-" as well as a letter.
bool valid_element_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  return letter || (!first && c >= '0' && c <= '9');
}

// Reverse-domain form: two or more dot-separated elements of letters, digits,
// "_" and "-", none starting with a digit; at most 255 characters.
bool valid_application_id(const std::string& id) {
  if (id.empty() || id.size() > 255) return false;
  // Counts the dots, each of which closes an element; the last element has none, hence the + 1 at
  // the end. "org.example.app" leaves 2 here and counts as 3, while "app" leaves 0 and is refused.
  int elements = 0;
  bool first = true;
  for (char c : id) {
    if (c == '.') {
      if (first) return false;  // empty element
      ++elements;
      first = true;
      continue;
    }
    if (!valid_element_char(c, first)) return false;
    first = false;
  }
  // Still set after a trailing dot, so "org.example." is refused.
  if (first) return false;
  return elements + 1 >= 2;
}

bool valid_scheme_name(const std::string& name) {
  if (name.empty() || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;  // it also names a host label: no "+" or "."
  }
  // An exact comparison is enough: names with capitals have already been refused above.
  static const char* const reserved[] = {"http", "https", "file", "data", "about", "blob", "ws", "wss",
                                         "ftp", "javascript", "chrome", "devtools", "localhost"};
  for (const char* r : reserved) {
    if (name == r) return false;
  }
  return true;
}

Termination termination_kind(int signal_number) {
  switch (signal_number) {
    case 2:
      return Termination::interrupt;
    case 1:
      return Termination::hang_up;
    default:
      return Termination::terminate;
  }
}

// A valid application id cannot contain "|", so two different ids never give the same key. The
// session name lets each session have its own first instance.
std::string instance_key(const std::string& application_id) {
  return application_id + "|" + browser::session_name();
}

}  // namespace

Core::~Core() {
  close_first_frame();
  signal_watcher = {};
  instance_watcher = {};
  connection.reset();
  if (browser && browser->valid()) {
    (void)browser->kill();
    (void)browser->wait();
  }
  // Only after the browser has been waited for, since a running one still uses its profile. A
  // profile under the caller's data directory stays.
  if (temporary_profile && !profile_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_dir, ec);
  }
}

// Callable from any thread; the task runs later in run()'s loop. Once the run has finished, it is
// dropped without notice to the caller.
void Core::post(std::function<void()> fn) {
  std::lock_guard lock(mutex);
  if (finished) return;
  queue.push_back(std::move(fn));
  cv.notify_all();
}

// The delay is a minimum: a due timer still goes through the queue behind the tasks already there.
void Core::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mutex);
  if (finished) return;
  timers.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  cv.notify_all();
}

// The map also holds the sessions of frames from other sites, so an event from such a frame finds
// the window that contains it.
WindowRecord* Core::find_by_session(const std::string& session) {
  auto it = session_window.find(session);
  return it == session_window.end() ? nullptr : find(it->second);
}

// The loop checks this flag before it takes a task: the running task completes, those still queued
// do not run.
void Core::end_loop() {
  std::lock_guard lock(mutex);
  stop_loop = true;
  cv.notify_all();
}

void Core::window_gone(std::uint64_t id) {
  WindowRecord* r = find(id);
  if (!r) return;
  // A close asked for through carry_out() has already been announced by the time its target
  // detaches and leads here; the flag keeps the event from being sent twice.
  if (!r->close_announced && !exiting) {
    r->close_announced = true;
    emit(RunEvent{RunEventKind::window_close_requested, r->label, std::nullopt});
  }
  if (id == first_frame_window) close_first_frame();
  bool last = false;
  if (!take_window(id, last)) return;
  // One window can own several sessions, its page's and those of its frames, so the whole map is
  // searched.
  for (auto it = session_window.begin(); it != session_window.end();) {
    it = it->second == id ? session_window.erase(it) : std::next(it);
  }
  if (last && !exiting) request_exit(std::nullopt);
}

// Posted when the connection closes. During an exit that is expected, so nothing is reported then.
void Core::browser_gone(const std::string& why) {
  close_first_frame();
  if (exiting) return;
  std::string what = why;
  if (browser) {
    // The pipe can close a little before the process ends, hence the short wait. The outer value
    // tells whether the wait worked, the inner one is empty while the process still runs.
    if (auto status = browser->wait_for(std::chrono::seconds(2)); status && status->has_value()) {
      what += " (exit status " + std::to_string(**status) + ")";
    }
  }
  {
    std::lock_guard lock(mutex);
    windows.clear();
  }
  session_window.clear();
  if (options.on_engine_exit) {
    App handle = app();
    options.on_engine_exit(handle, "the browser ended on its own: " + what);
  }
  request_exit(std::nullopt);
}

void Core::shut_browser() {
  if (connection && !connection->closed()) {
    // Closing the pipe asks the browser to end too; Browser.close is the
    // polite form.
    connection->send("Browser.close");
  }
  if (browser && browser->valid()) {
    auto status = browser->wait_for(std::chrono::seconds(5));
    if (!status || !status->has_value()) {
      (void)browser->kill();
      (void)browser->wait();
    }
  }
  connection.reset();
}

// Runs on the reader thread. A window creation blocks the UI thread in wait_claim(), so the target
// it waits for must be handed over here: a queued task would not run until the wait had timed out.
void Core::on_browser_event(const std::string& method, const Json& params, const std::string& session) {
  if (method == "Target.attachedToTarget" && session.empty()) {
    const Json* info = browser::member(params, "targetInfo");
    const bool page = info && browser::string_at(*info, "type") == "page";
    std::lock_guard lock(mutex);
    // Only the first matching page fills the claim. Any other page target goes to the queue, where
    // handle_attached() closes it.
    if (page && claim.active && !claim.attached &&
        (claim.opener.empty() || browser::string_at(*info, "openerId") == claim.opener)) {
      claim.attached = params;
      cv.notify_all();
      return;
    }
  }
  auto self = shared_from_this();
  post([self, method, params, session] { self->handle_event(method, params, session); });
}

}  // namespace detail

using detail::Core;

std::expected<App, std::string> App::create(AppOptions options) {
  if (!detail::valid_application_id(options.application_id)) {
    return std::unexpected("invalid application id: \"" + options.application_id + "\"");
  }
  if (auto named = detail::check_names(options, detail::valid_scheme_name); !named) {
    return std::unexpected(named.error());
  }
  auto program = browser::locate_browser(options.browser_program);
  if (!program) return std::unexpected(program.error());
  // Termination requests reach the loop through a watcher thread; every
  // thread started from here on inherits the mask.
  platform::hold_termination_requests();
  browser::prepare_process_for_pipes();
  // `options` is moved from here on; read core->options instead.
  auto core = std::make_shared<Core>(std::move(options));
  core->browser_program = *program;
  for (const auto& s : core->options.schemes) core->scheme_names.push_back(s.name);
  return App(core);
}

int App::run(const std::vector<std::string>& args) {
  Core& core = static_cast<Core&>(*core_);
  if (!core.begin_run()) return 1;
  // From here on post() and post_after() drop what they are given. Clearing the queue also
  // releases the references to the Core that its tasks hold.
  auto finish = [&core] {
    std::lock_guard lock(core.mutex);
    core.finished = true;
    core.queue.clear();
    core.timers.clear();
    core.cv.notify_all();
  };

  // Single instance: hand over to the first one, or become it.
  const std::string key = detail::instance_key(core.options.application_id);
  std::unique_ptr<browser::InstanceListener> listener;
  // If all three attempts fail, the program starts without a listener, as when the guard is
  // unavailable.
  for (int attempt = 0; attempt < 3 && !listener; ++attempt) {
    auto claimed = browser::claim_instance(key);
    if (claimed) {
      listener = std::move(*claimed);
      break;
    }
    if (claimed.error() == browser::ClaimError::failed) break;  // no guard: this start stands alone
    browser::Json message = {{"args", args}, {"cwd", std::string()}};
    // If the folder cannot be read, "cwd" is sent empty rather than the start failing.
    std::error_code ec;
    message["cwd"] = std::filesystem::current_path(ec).string();
    if (browser::hand_to_first_instance(key, browser::dump(message), std::chrono::seconds(10))) {
      finish();
      return 0;
    }
    // The first one is ending: try again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  auto self = core.shared_from_this();
  if (listener) {
    core.instance_watcher = std::jthread([self, listener = std::move(listener)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Short waits let the thread notice a stop request within about 200 ms; the joins at the
        // end of run() depend on it.
        auto text = listener->receive(std::chrono::milliseconds(200));
        if (!text) continue;
        auto parsed = browser::parse(*text);
        if (!parsed || !parsed->is_object()) continue;
        std::vector<std::string> given;
        if (const auto* a = browser::member(*parsed, "args"); a && a->is_array()) {
          // A non-string argument becomes an empty string, so the others keep their positions.
          for (const auto& v : *a) given.push_back(v.is_string() ? v.get<std::string>() : std::string());
        }
        const std::string cwd = browser::string_at(*parsed, "cwd");
        self->post([self, given, cwd] { self->second_instance(given, cwd); });
      }
    });
  }
  core.signal_watcher = std::jthread([self](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto sig = platform::wait_termination_signal(std::chrono::milliseconds(200));
      if (!sig) continue;
      // A second request while the first one's stop hangs ends the program.
      if (self->exiting) std::_Exit(128 + *sig);
      const int number = *sig;
      // The exit code follows the shell's convention: signal 2 gives 130, signal 15 gives 143.
      self->post([self, number] { self->terminate(detail::termination_kind(number), 128 + number); });
    }
  });

  // When set-up fails the loop is skipped, but the shutdown below still runs.
  if (core.run_setup()) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(core.mutex);
        for (;;) {
          if (core.stop_loop) break;
          const auto now = std::chrono::steady_clock::now();
          // One due timer moves per pass, to the back of the queue, so timers cannot starve posted
          // tasks.
          if (!core.timers.empty() && core.timers.begin()->first <= now) {
            core.queue.push_back(std::move(core.timers.begin()->second));
            core.timers.erase(core.timers.begin());
          }
          if (!core.queue.empty()) break;
          if (core.timers.empty()) {
            core.cv.wait(lock);
          } else {
            // A new timer with an earlier deadline notifies `cv`, and the next pass then waits for
            // that one.
            core.cv.wait_until(lock, core.timers.begin()->first);
          }
        }
        if (core.stop_loop) break;
        task = std::move(core.queue.front());
        core.queue.pop_front();
      }
      // Runs without the mutex, because tasks call post() and other functions that lock it.
      task();
    }
  }
  core.close_first_frame();
  core.end_run();
  finish();
  // Windows still open go with the browser, without further events.
  core.shut_browser();
  // Each watcher's function holds a shared pointer to the Core that owns the thread. Assigning an
  // empty thread stops and joins it, which breaks that cycle; otherwise the Core would never be
  // destroyed.
  core.signal_watcher = {};
  core.instance_watcher = {};
  {
    std::lock_guard lock(core.mutex);
    core.windows.clear();
  }
  core.drop_callbacks();
  return core.exit_code;
}

}  // namespace kv::platform::webview
