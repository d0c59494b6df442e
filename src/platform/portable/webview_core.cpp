// What App and Window do on every webview backend, over the native part each
// backend's Core adds (portable/webview_core.h).
#include "platform/portable/webview_core.h"

#include <cstdio>

namespace kv::platform::webview {

namespace detail {

// Each name is compared with those before it, and the first problem found is the one reported,
// schemes before channels. Uniqueness matters because serve_scheme() and answer_script() look
// handlers up by name alone.
std::expected<void, std::string> check_names(const AppOptions& options,
                                             bool (*valid_scheme_name)(const std::string&)) {
  for (std::size_t i = 0; i < options.schemes.size(); ++i) {
    const std::string& name = options.schemes[i].name;
    if (!valid_scheme_name(name)) return std::unexpected("invalid URI scheme name: \"" + name + "\"");
    for (std::size_t j = 0; j < i; ++j) {
      if (options.schemes[j].name == name) return std::unexpected("URI scheme \"" + name + "\" given twice");
    }
  }
  for (std::size_t i = 0; i < options.script_channels.size(); ++i) {
    const std::string& name = options.script_channels[i].name;
    if (name.empty()) return std::unexpected(std::string("a script channel needs a name"));
    for (std::size_t j = 0; j < i; ++j) {
      if (options.script_channels[j].name == name) {
        return std::unexpected("script channel \"" + name + "\" given twice");
      }
    }
  }
  return {};
}

// On the UI thread `fn` has finished when this returns; from elsewhere it has only been queued.
// Don't call it with `mutex` held: the callbacks usually start with find_record(), which locks it,
// and std::mutex is not recursive.
void CoreBase::on_ui(std::function<void()> fn) {
  if (on_ui_thread()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

// The lock covers the lookup only. The pointer stays good afterwards because records are removed
// on the UI thread, so use it there and look it up again in later callbacks.
WindowRecordBase* CoreBase::find_record(std::uint64_t id) {
  std::lock_guard lock(mutex);
  auto it = windows.find(id);
  return it == windows.end() ? nullptr : it->second.get();
}

bool CoreBase::begin_run() {
  if (!on_ui_thread()) {
    std::fputs("webview: run() must be called on the thread that created the application\n", stderr);
    return false;
  }
  // Test and set happen under one lock, so a second run() can't slip in between.
  std::lock_guard lock(mutex);
  if (running) return false;
  running = true;
  return true;
}

// A failed setup marks the application as exiting by hand instead of calling request_exit(), so no
// exit_requested event is raised; end_run() later prints the stored error.
bool CoreBase::run_setup() {
  if (!options.setup) return true;
  App handle = app();
  auto done = options.setup(handle);
  if (done) return true;
  setup_error = done.error();
  exiting = true;
  exit_code = 1;
  return false;
}

void CoreBase::end_run() {
  if (setup_error) {
    std::fprintf(stderr, "%s\n", setup_error->c_str());
  } else {
    // Set before the event, so that a handler of the exit event can no longer open a window:
    // may_open() refuses.
    exiting = true;
    emit(RunEvent{RunEventKind::exit, {}, exit_code});
  }
}

// The callbacks are swapped out first and destroyed when `spent` leaves scope, so destructors that
// reach back into this object don't meet a half-cleared `options`.
void CoreBase::drop_callbacks() {
  AppOptions spent;
  std::swap(spent, options);
}

void CoreBase::emit(const RunEvent& event) {
  if (!options.on_run_event) return;
  App handle = app();
  options.on_run_event(handle, event);
}

void CoreBase::request_exit(std::optional<int> code) {
  if (exiting) return;
  // Set before the event is raised: a handler that leads back here returns at once, and
  // exit_requested is not raised twice. Without a code, exit_code keeps its value.
  exiting = true;
  if (code) exit_code = *code;
  emit(RunEvent{RunEventKind::exit_requested, {}, code});
  end_loop();
}

// The callback runs before `exiting` is set. If it calls quit(), that request is only queued and
// finds the exit already under way, so `code` stands.
void CoreBase::terminate(Termination kind, int code) {
  if (exiting) return;
  if (options.on_termination) {
    App handle = app();
    options.on_termination(handle, kind);
  }
  request_exit(code);
}

void CoreBase::second_instance(const std::vector<std::string>& args, const std::string& cwd) {
  if (exiting || !options.on_second_instance) return;
  App handle = app();
  options.on_second_instance(handle, args, cwd);
}

// The handler is copied out of `options` before the call, so it outlives a drop_callbacks() made
// while it runs. An unknown channel and one with an empty handler get the same error.
ScriptReply CoreBase::answer_script(const ScriptMessage& message) {
  std::function<ScriptReply(App&, const ScriptMessage&)> handler;
  for (const auto& c : options.script_channels) {
    if (c.name == message.channel) handler = c.handler;
  }
  if (!handler) return std::unexpected(std::string("no handler"));
  App handle = app();
  return handler(handle, message);
}

SchemeResponse CoreBase::serve_scheme(const std::string& scheme, const SchemeRequest& request) {
  std::function<SchemeResponse(const SchemeRequest&)> handler;
  for (const auto& s : options.schemes) {
    if (s.name == scheme) handler = s.handler;
  }
  if (!handler) return SchemeResponse{404, "text/plain", "not found", {}};
  return handler(request);
}

// The lock is released before the window is added, yet no other window can take the label in
// between, because windows are added on the UI thread alone.
std::expected<void, std::string> CoreBase::may_open(const std::string& label) {
  if (label.empty()) return std::unexpected(std::string("a window needs a label"));
  std::lock_guard lock(mutex);
  if (finished || exiting) return std::unexpected(std::string("the application is ending"));
  for (auto& [id, record] : windows) {
    if (record->label == label) return std::unexpected("a window labelled \"" + label + "\" is already open");
  }
  return {};
}

// The record leaves the table under the lock but is handed to the caller, so its destructor runs
// after the lock is gone. For an unknown id `last` is left untouched.
std::unique_ptr<WindowRecordBase> CoreBase::take_window(std::uint64_t id, bool& last) {
  std::lock_guard lock(mutex);
  auto it = windows.find(id);
  if (it == windows.end()) return nullptr;
  std::unique_ptr<WindowRecordBase> record = std::move(it->second);
  windows.erase(it);
  last = windows.empty();
  return record;
}

}  // namespace detail

using detail::CoreBase;

void App::quit(int exit_code) const {
  auto core = core_;
  // Posted even on the UI thread, so the caller's code finishes before the exit begins. The
  // captured pointer keeps the core alive until then.
  core->post([core, exit_code] { core->request_exit(exit_code); });
}

void App::dispatch(std::function<void()> fn) const { core_->post(std::move(fn)); }

void App::dispatch_after(std::chrono::milliseconds delay, std::function<void()> fn) const {
  core_->post_after(delay, std::move(fn));
}

bool App::on_ui_thread() const { return core_->on_ui_thread(); }

void App::start_next_web_process() const {
  auto core = core_;
  core->on_ui([core] { core->start_next_web_process(); });
}

// Blocks a calling thread other than the UI thread until the window is made. The outer optional is
// empty when the loop ended first; the inner result carries the backend's own error.
std::expected<Window, std::string> App::create_window(WindowOptions options) const {
  auto core = core_;
  auto made = core->call_on_ui<std::expected<Window, std::string>>(
      [core, options = std::move(options)]() mutable { return core->create_window_now(std::move(options)); });
  if (!made) return std::unexpected(std::string("the application has stopped"));
  return std::move(*made);
}

std::optional<Window> App::window(const std::string& label) const {
  std::lock_guard lock(core_->mutex);
  for (auto& [id, record] : core_->windows) {
    if (record->label == label) return core_->handle(*record);
  }
  return std::nullopt;
}

void App::set_state(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->mutex);
  core_->state[type] = std::move(value);
}

std::shared_ptr<void> App::get_state(std::type_index type) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->state.find(type);
  return it == core_->state.end() ? nullptr : it->second;
}

namespace {

// `request` carried out on the UI thread, unless the window is gone by then.
void ask(const std::shared_ptr<CoreBase>& core, std::uint64_t id, detail::WindowRequest request) {
  if (!core) return;
  // The id is captured, not the record, because the window may close while the request waits in
  // the queue.
  core->on_ui([core, id, request] {
    if (auto* r = core->find_record(id)) core->carry_out(*r, request);
  });
}

}  // namespace

bool Window::exists() const {
  if (!core_) return false;
  std::lock_guard lock(core_->mutex);
  return core_->windows.count(id_) != 0;
}

void Window::show() const { ask(core_, id_, detail::WindowRequest::show); }

void Window::focus() const { ask(core_, id_, detail::WindowRequest::focus); }

void Window::unminimize() const { ask(core_, id_, detail::WindowRequest::unminimize); }

void Window::close() const { ask(core_, id_, detail::WindowRequest::close); }

void Window::reveal_page() const { ask(core_, id_, detail::WindowRequest::reveal_page); }

void Window::eval(std::string script) const {
  if (!core_) return;
  core_->on_ui([core = core_, id = id_, script = std::move(script)] {
    if (auto* r = core->find_record(id)) core->eval_in_window(*r, script);
  });
}

void Window::load(std::string url) const {
  if (!core_) return;
  core_->on_ui([core = core_, id = id_, url = std::move(url)] {
    if (auto* r = core->find_record(id)) core->load_in_window(*r, url);
  });
}

void Window::show_when_painted(std::chrono::milliseconds at_most, std::function<void()> shown) const {
  if (!core_) return;
  core_->on_ui([core = core_, id = id_, at_most, shown = std::move(shown)]() mutable {
    if (auto* r = core->find_record(id)) core->show_when_painted(*r, at_most, std::move(shown));
  });
}

void CoreBase::show_when_painted(WindowRecordBase& r, std::chrono::milliseconds at_most, std::function<void()> shown) {
  post_after(at_most, show_once(r.id, std::move(shown)));
}

// The page's answer and the time limit hold copies of one function, so the done flag lives in
// shared `Pending`, not in the closure. The weak pointer keeps a waiting timer from prolonging the
// application's life.
std::function<void()> CoreBase::show_once(std::uint64_t id, std::function<void()> shown) {
  struct Pending {
    std::function<void()> shown;
    bool done = false;
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(shown)});
  std::weak_ptr<CoreBase> weak = shared_from_this();
  return [weak, id, pending] {
    auto core = weak.lock();
    if (!core || pending->done) return;
    // Marked done before anything is shown, so a call made from within carry_out() or `shown` does
    // nothing. If the window is gone, `shown` is dropped without being run.
    pending->done = true;
    auto then = std::move(pending->shown);
    WindowRecordBase* record = core->find_record(id);
    if (!record) return;
    core->carry_out(*record, WindowRequest::show);
    if (then) then();
  };
}

// Empty for a handle without an application, for a loop that has ended and for a window that is
// gone; the last line folds the two optionals into one.
std::optional<WindowState> Window::state() const {
  if (!core_) return std::nullopt;
  auto core = core_;
  const std::uint64_t id = id_;
  auto got = core->call_on_ui<std::optional<WindowState>>([core, id]() -> std::optional<WindowState> {
    auto* r = core->find_record(id);
    if (!r) return std::nullopt;
    return core->window_state(*r);
  });
  return got ? *got : std::nullopt;
}

}  // namespace kv::platform::webview
