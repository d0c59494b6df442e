// The desktop windows on the webview: built into the desktop module (and the
// tests of the windows), never into the headless program.
#include "shell/desktop/desktop_windows.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "foundation/phase_trace.h"
#include "foundation/runtime_env.h"
#include "foundation/server_log.h"
#include "platform/system.h"
#include "shell/app_config.h"
#include "shell/close_question.h"
#include "shell/desktop_assets.h"
#include "shell/desktop_startup.h"
#include "shell/diagnose.h"
#include "shell/exit_status.h"
#include "shell/splash_page.h"
#include "shell/splash_placeholder.h"
#include "shell/splash_view.h"
#include "shell/navigation.h"
#include "shell/printing.h"
#include "foundation/settings.h"
#include "foundation/standby_settings.h"
#include "shell/window_attributes.h"
#include "shell/window_memory.h"

namespace kv {


namespace wv = platform::webview;

namespace {

class DesktopShell;

// Where the main window's application comes from (this till's PHP, or a
// standby's main till), which the windows' navigation filter admits; moved
// when a standby's main moves.
class ApplicationOrigin {
 public:
  std::string get() const {
    std::lock_guard lk(m_);
    return address_;
  }
  void set(std::string address) {
    std::lock_guard lk(m_);
    address_ = std::move(address);
  }

 private:
  mutable std::mutex m_;
  std::string address_;
};

// The desktop's view of one run: the start-up (begun by the program, or
// else by the setup step of the first instance) and the view it reports to.
struct DesktopRun {
  std::mutex m;
  const std::shared_ptr<ApplicationOrigin> origin = std::make_shared<ApplicationOrigin>();
  std::unique_ptr<DesktopShell> view;
  DesktopStartup* startup = nullptr;           // the program's, or `owned`
  std::unique_ptr<SupervisedStartup> owned;  // declared last: stopped before the view goes
  int exit_override = -1;
  std::string last_shown;  // what the splash page last said it shows
  // Set before the application runs.
  Path root;
  std::string language;
  Path memory_file;                    // the remembered window size
  std::optional<WindowMemory> memory;  // as read at start
  std::string close_token;             // answers the close question
  bool standby = false;                // a standby till: no other till uses its servers
  PrintSettings printing;              // silent printing, as the settings say
  std::optional<InstallSettings> settings;  // as read when the windows opened, until the start-up takes them
  std::atomic<bool> first_paint_marked{false};
  // The main window made ahead (browser backend: hidden, without a page)
  // as soon as the splash window is on the screen, so that "Ready" only
  // loads the application in it.
  // Until the start-up takes it, it is no main window: closing the splash
  // ends the program (and closes it), a second start brings the splash to
  // the front, and its own close means nothing.
  enum class Ahead { none, making, made, failed, taken };
  std::mutex ahead_m;
  std::condition_variable ahead_cv;
  Ahead ahead = Ahead::none;
  wv::Window ahead_window;
  std::atomic<bool> main_taken{false};  // the start-up has reached its main window
  // Wakes the start-up's thread waiting for the windows (the main window
  // made ahead, the splash page loaded, no splash page to come).
  std::mutex wake_m;
  std::condition_variable wake_cv;
  void wake() {
    { std::lock_guard lk(wake_m); }
    wake_cv.notify_all();
  }
  std::chrono::milliseconds handover_delay{90};
  // The browser's splash page while it waits to load (the window shows its
  // placeholder meanwhile): when the start-up is ready before the splash
  // window is there, the main window's page loads first, and the splash
  // page only when the main window has not shown within
  // `splash_page_wait`, or at once when the start-up fails.
  std::mutex splash_page_m;
  std::optional<wv::Window> splash_waiting;
  std::string splash_page;
  std::atomic<bool> main_wanted{false};  // the start-up is ready for its main window
  std::chrono::milliseconds splash_page_wait{1000};
  bool splash_page_due = false;  // asked for before its window waited: at once then
  void load_splash_page() {
    std::optional<wv::Window> w;
    std::string page;
    {
      std::lock_guard lk(splash_page_m);
      w = std::exchange(splash_waiting, std::nullopt);
      page = splash_page;
      if (!w) splash_page_due = true;
    }
    if (w && w->exists()) w->load(page);
  }
  // Whether making the main window ahead has been tried (or it is taken).
  bool ahead_settled() {
    std::lock_guard lk(ahead_m);
    return ahead != Ahead::none && ahead != Ahead::making;
  }
  bool ahead_made() {
    std::lock_guard lk(ahead_m);
    return ahead == Ahead::made;
  }
  // The splash's first frame: its native placeholder (the browser's: the
  // program's own first frame, drawn while the browser starts), or else its
  // page. Any thread.
  void mark_first_paint() {
    if (!first_paint_marked.exchange(true)) trace_mark("window: splash first paint");
  }
  void request_stop() {
    std::lock_guard lk(m);
    if (startup) startup->request_stop();
  }
};

// The splash window draws the splash itself until its page has painted:
// the GTK windows natively (drawn ahead while the application is made), the
// browser in the document it starts with.
// The browser backend opens every window after the first one from an open
// window's page. Only the browser's main window is made ahead: opening it
// costs a window opened from the splash and its session set up (70 ms on
// two cores), while a WebKitGTK view made without a page loads its first
// one slower (by 30 ms, more than making the window costs there). It is
// made from the splash's placeholder, before the splash page loads, so
// that neither waits for the other's page.
#if defined(KV_HAVE_WEBVIEW)
constexpr bool kDrawsPlaceholderAhead = true;
constexpr bool kOpensFromAnotherWindow = false;
#else
constexpr bool kDrawsPlaceholderAhead = false;
constexpr bool kOpensFromAnotherWindow = true;
#endif
constexpr bool kMakesMainAhead = kOpensFromAnotherWindow;

wv::Rgba opaque(const Rgb& c) { return wv::Rgba{c.r, c.g, c.b, 255}; }

wv::WindowOptions window_options(const WindowAttributes& a, std::string url,
                                 std::shared_ptr<const ApplicationOrigin> origin) {
  wv::WindowOptions o;
  o.label = a.label;
  o.title = a.title;
  o.url = std::move(url);
  o.inner_size = wv::Size{a.width, a.height};
  o.min_inner_size = wv::Size{a.min_width, a.min_height};
  o.visible = a.visible;
  o.maximized = a.maximized;
  o.centered = a.centered;
  o.resizable = a.resizable;
  o.decorated = a.decorated;
  o.window_background = opaque(a.background);
  o.webview_background = opaque(a.background);
  o.init_script = a.init_script;
  o.navigation_filter = [origin = std::move(origin)](const std::string& target) {
    return allow_navigation(std::string_view(target), origin->get());
  };
  o.icon_png = std::string(window_icon_png());
  for (auto png : larger_window_icon_pngs()) o.more_icon_pngs.emplace_back(png);
  // Dropped files: the facility never handles them itself, which is what
  // shell_drop_handling == false asks for.
  return o;
}

// Page-load handover: each finished load of the main page shows and focuses
// main and closes the splash window, on the UI thread, once the page has
// painted (where the backend can tell; at the latest `delay` later), so the
// main window never shows an unpainted page. The splash window is the one
// open at that moment (the start-up may have begun before it existed).
// Closed meanwhile (a till that stood down): the splash stays.
void on_main_page_loaded(const wv::App& app, const wv::Window& main, const wv::PageLoad& load,
                         std::chrono::milliseconds delay) {
  if (load.kind != wv::PageLoadKind::finished) return;
  trace_mark("window: main page loaded");
  main.show_when_painted(delay, [app, main] {
    trace_mark("window: main window shown");
    main.focus();
    if (auto splash = app.window(kSplashLabel)) splash->close();
  });
}

// Closing the main window while other tills reach this one asks first:
// the question is drawn over the page, and its answer arrives on kv_close.
// A standby's servers serve no other till: it never asks.
bool main_may_close_now(const wv::Window& main, const DesktopRun& run) {
  if (!lan_enabled(run.root) || run.standby || run.close_token.empty()) return true;
  main.eval(close_question_script(run.language, run.close_token));
  return false;
}

wv::WindowOptions main_window_options(const wv::App& app, const std::string& address, std::chrono::milliseconds delay,
                                      const DesktopRun& run) {
  wv::WindowOptions o = window_options(with_memory(main_window_attributes(), run.memory), address, run.origin);
  if (run.printing.silent) {
    // The page learns each outcome; the log keeps it.
    o.silent_printing = wv::SilentPrinting{
        run.printing.printer, std::chrono::seconds(10),
        [root = run.root, printer = run.printing.printer](const wv::Window& w, const wv::PrintOutcome& outcome) {
          append_server_log(root, print_log_line(outcome.ok, printer, outcome.error));
          w.eval(print_event_script(outcome.ok, outcome.error));
        }};
  }
  o.on_page_load = [app, delay](const wv::Window& main, const wv::PageLoad& load) {
    on_main_page_loaded(app, main, load, delay);
  };
  o.on_close_request = [&run](const wv::Window& main) { return main_may_close_now(main, run); };
  return o;
}

// UI thread: the main window made ahead, unless the start-up has already
// made its own (or is making it).
void make_main_window_ahead(const wv::App& app, std::chrono::milliseconds delay, DesktopRun& run) {
  {
    std::lock_guard lk(run.ahead_m);
    // Once more after a failure: from the splash page, when it has painted.
    if (run.ahead != DesktopRun::Ahead::none && run.ahead != DesktopRun::Ahead::failed) return;
    run.ahead = DesktopRun::Ahead::making;
  }
  auto made = app.create_window(main_window_options(app, std::string(), delay, run));
  {
    std::lock_guard lk(run.ahead_m);
    if (made) {
      run.ahead_window = *made;
      trace_mark("window: main window made ahead");
    }
    run.ahead = made ? DesktopRun::Ahead::made : DesktopRun::Ahead::failed;
    run.ahead_cv.notify_all();
  }
  run.wake();
}

// The start-up's thread: the main window made ahead, once it is there
// (none when it was not, or could not be, made). No other is made after.
std::optional<wv::Window> take_main_window_ahead(DesktopRun& run) {
  std::unique_lock lk(run.ahead_m);
  run.ahead_cv.wait(lk, [&] { return run.ahead != DesktopRun::Ahead::making; });
  const bool made = run.ahead == DesktopRun::Ahead::made;
  run.ahead = DesktopRun::Ahead::taken;
  run.main_taken = true;
  if (made && run.ahead_window.exists()) return run.ahead_window;
  return std::nullopt;
}

std::expected<void, std::string> create_main_window(const wv::App& app, const std::string& address,
                                                    std::chrono::milliseconds delay, DesktopRun& run) {
  // The filter admits the application's origin before any window loads it.
  run.origin->set(address);
  if (auto ahead = take_main_window_ahead(run)) {
    ahead->load(address);
    trace_mark("window: main window loads");
    return {};
  }
  auto made = app.create_window(main_window_options(app, address, delay, run));
  if (!made) return std::unexpected(made.error());
  trace_mark("window: main window made");
  return {};
}

// The main window as the windows' rules see it: none while the one made
// ahead waits for the start-up.
std::optional<wv::Window> main_window(const wv::App& app, const DesktopRun& run) {
  if (!run.main_taken) return std::nullopt;
  return app.window(kMainLabel);
}

// The startup sequence's view of the windows.
// The start-up runs while the splash window is still being made: until it
// is there, what the page should show is only kept (and handed to the page
// when it has loaded).
class DesktopShell final : public SplashView {
 public:
  DesktopShell(wv::App app, std::chrono::milliseconds delay, Path root, const DesktopStartup& owner, DesktopRun& run)
      : app_(std::move(app)), delay_(delay), root_(std::move(root)), owner_(owner), run_(run) {}
  void attach_splash(wv::Window splash) {
    std::lock_guard lk(splash_m_);
    splash_ = std::move(splash);
    splash_attached_ = true;
  }
  void splash_page_finished() {
    splash_loaded_ = true;
    run_.wake();
  }
  // No splash page will come (the window could not be made, or the
  // windows have ended): the start-up waits for none.
  void stop_waiting() {
    stop_waiting_ = true;
    run_.wake();
  }
  void eval_in_splash(std::string script) override { splash().eval(std::move(script)); }
  std::expected<void, std::string> create_main_window(const std::string& address) override {
    // The browser's main window: the one made ahead; else one opened from
    // the splash page once it is there.
    run_.main_wanted = true;
    if (kMakesMainAhead) wait_for_splash([&] { return run_.ahead_settled(); });
    if (kOpensFromAnotherWindow && !run_.ahead_made()) wait_for_splash([&] { return splash_loaded_.load(); });
    return kv::create_main_window(app_, address, delay_, run_);
  }
  // A failure shows at once: a splash page still waiting loads now.
  void report_failure(const StartupFailure& failure) override {
    SplashView::report_failure(failure);
    run_.load_splash_page();
  }
  // The application is gone: the splash window comes back with the failure
  // (its page gets it when it loads) and the main window closes, so that
  // nobody goes on selling into it.
  // Made from the start-up's thread, as the main window is.
  void report_stood_down(const StartupFailure& failure) override {
    SplashView::report_failure(failure);
    run_.load_splash_page();
    show_stood_down();
  }
  void show_stood_down();
  // The filter moves first, then the page: the new origin is the only one.
  void main_moved(const std::string& address) override {
    run_.origin->set(address);
    if (auto main = app_.window(kMainLabel)) main->eval("window.location.replace(" + json_quote(address) + ");");
  }

 protected:
  // The page names the Server log only when it exists; the details carry
  // its last lines, never a secret.
  PageFailure page_failure(const StartupFailure& failure, std::string_view last_stage) override {
    PageFailure p;
    p.kind = failure.kind;
    p.message = failure.message;
    p.can_retry = retry_can_help(failure.kind);
    const Path log = server_log_path(root_);
    auto text = platform::read_file(log);
    p.log_available = text.has_value();
    const std::string tail = text ? last_lines(*text, 20) : std::string();
    DetailsInput in;
    in.failure = &p;
    in.last_stage = last_stage;
    const std::string log_text = log.string();
    in.log_path = log_text;
    in.log_available = p.log_available;
    in.log_tail = tail;
    in.secrets = owner_.secrets();
    p.details = failure_details(in);
    p.message = redact(p.message, in.secrets);
    return p;
  }

 private:
  wv::Window splash() const {
    std::lock_guard lk(splash_m_);
    return splash_;
  }
  // Until `done` (the splash page has loaded: not while it is still being
  // made or navigates to its page; the main window made ahead from it), at
  // most 20 s; at once when the splash window is gone or none will come.
  template <class Done>
  void wait_for_splash(Done done) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock wake(run_.wake_m);
    while (!done() && !stop_waiting_ && std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lk(splash_m_);
        if (splash_attached_ && !splash_.exists()) return;
      }
      // Woken as soon as what it waits for is there; a splash window
      // closed meanwhile is seen at the next look.
      run_.wake_cv.wait_for(wake, std::chrono::milliseconds(20));
    }
  }

  wv::App app_;
  mutable std::mutex splash_m_;
  wv::Window splash_;  // empty until the splash window exists
  bool splash_attached_ = false;
  std::atomic<bool> splash_loaded_{false};
  std::atomic<bool> stop_waiting_{false};
  std::chrono::milliseconds delay_;
  Path root_;
  const DesktopStartup& owner_;
  DesktopRun& run_;
};

// The splash window: its page from the program itself, handed the current
// attempt's whole state at each finished load.
wv::WindowOptions splash_window_options(const std::string& language, DesktopRun& run) {
  // The splash page comes from the program itself: nothing has to be
  // written first, and a read-only installation still shows it.
  wv::WindowOptions so =
      window_options(with_memory(splash_window_attributes(), run.memory),
                     splash_asset_url(language, splash_still_working_ms(platform::env_text("KESTAVION_SPLASH_STILL_WORKING_MS"))),
                     run.origin);
  // Each finished load (the first, or a reload) gets the current attempt's
  // whole state: stages and errors sent before the page could take them
  // are never lost.
  so.on_page_load = [&run](const wv::Window&, const wv::PageLoad& load) {
    if (load.kind != wv::PageLoadKind::finished) return;
    std::lock_guard lk(run.m);
    if (!run.view) return;
    run.view->splash_page_loaded();
    run.view->splash_page_finished();
  };
  {
    // Until the page has painted, the window draws the splash itself; the
    // page then takes over as it stands, without entering again.
    so.placeholder_svg = [language](wv::Size size) {
      return splash_placeholder_svg(language, size.width, size.height, splash_wordmark_svg(splash_page_bytes()));
    };
    so.init_script += "document.documentElement.classList.add('kv-drawn');\n";
    // The browser's first window: the same splash in a window of the
    // program's own while the browser still starts.
    so.first_frame_drawing = [language](wv::Size size) { return splash_drawing(language, size.width, size.height); };
  }
  so.on_first_frame = [&run](const wv::Window&) { run.mark_first_paint(); };
  return so;
}

void DesktopShell::show_stood_down() {
  trace_mark("window: stood down");
  if (!app_.window(kSplashLabel)) {
    if (auto splash = app_.create_window(splash_window_options(run_.language, run_)))
      attach_splash(*splash);
    else
      append_server_log(root_, "The window for the fenced screen could not be made: " + splash.error());
  }
  // Without any window left the program ends, as when its window is closed.
  if (auto main = app_.window(kMainLabel)) main->close();
}

// The setup step of the first instance: the installation's owner, then the
// start-up and the splash window (the start-up first, so the services start
// while the window backend still opens its first window; what the start-up
// says meanwhile reaches the page when it has loaded). Another owner of
// the installation (a headless instance, or one without a session bus)
// means this one says so and ends with status 3.
std::expected<void, std::string> setup_first_instance(wv::App& app, const Path& root, const std::string& language,
                                                      const DesktopOptions& options, DesktopRun& run) {
  if (!run.startup) {
    auto owner = SupervisedStartup::open(root, std::exchange(run.settings, std::nullopt), options.supervisor);
    if (!owner) {
      report_already_running(root, owner.error());
      {
        std::lock_guard lk(run.m);
        run.exit_override = kExitAlreadyRunning;
      }
      app.quit(kExitAlreadyRunning);
      return {};
    }
    std::lock_guard lk(run.m);
    run.owned = std::move(*owner);
    run.startup = run.owned.get();
    trace_mark("window: start-up begins");
    if (!run.owned->start()) return std::unexpected(std::string("cannot start the services"));
  }
  {
    std::lock_guard lk(run.m);
    run.view = std::make_unique<DesktopShell>(app, options.handover_delay, root, *run.startup, run);
    run.startup->attach(*run.view);
  }
  // What the start-up said before the windows came may have brought up the
  // splash window already (a till that stood down): that one stays.
  if (app.window(kSplashLabel)) return {};
  wv::WindowOptions splash_options = splash_window_options(language, run);
  // The browser's splash window comes with its placeholder only: the main
  // window is made ahead from it before the page loads.
  std::string splash_page;
  if (kMakesMainAhead) splash_page = std::exchange(splash_options.url, std::string());
  auto splash = app.create_window(std::move(splash_options));
  if (!splash) {
    // The shell reports it on standard error, which a Windows program
    // started from Explorer no longer has.
    platform::show_failure_without_console("Kestavion", splash.error());
    std::lock_guard lk(run.m);
    if (run.view) run.view->stop_waiting();
    return std::unexpected(splash.error());
  }
  trace_mark("window: splash window made");
  {
    std::lock_guard lk(run.m);
    if (run.view) run.view->attach_splash(*splash);
  }
  if (kMakesMainAhead) {
    make_main_window_ahead(app, run.handover_delay, run);
    bool wait = false;
    {
      std::lock_guard lk(run.splash_page_m);
      run.splash_waiting = *splash;
      run.splash_page = splash_page;
      // Ready already (and no failure said meanwhile): on two cores the
      // splash page's load would slow the main window's (by 60 ms), which
      // replaces it a moment later.
      wait = run.main_wanted && !run.splash_page_due;
    }
    if (wait)
      app.dispatch_after(run.splash_page_wait, [&run] { run.load_splash_page(); });
    else
      run.load_splash_page();
  }
  // The main window's page then loads in a process that started while the
  // services did.
  app.start_next_web_process();
  return {};
}

// The second start's callback: the main window (when there is one that
// counts), else the splash window.
void bring_to_front(wv::App& app, std::optional<wv::Window> main) {
  auto w = std::move(main);
  if (!w) w = app.window(kSplashLabel);
  if (!w) return;
  w->unminimize();
  w->show();
  w->focus();
}

RunEventKind kind_of(wv::RunEventKind k) {
  switch (k) {
    case wv::RunEventKind::exit_requested:
      return RunEventKind::exit_requested;
    case wv::RunEventKind::exit:
      return RunEventKind::exit;
    case wv::RunEventKind::window_close_requested:
      break;
  }
  return RunEventKind::window_close_requested;
}

// The services stop when the windows say so: the request here is cheap (the
// start-up is cancelled, no recovery begins); the ordered stop follows when
// the event loop has ended, so the UI thread never waits for the start-up.
void on_run_event(wv::App& app, const wv::RunEvent& event, DesktopRun& run) {
  if (event.kind == wv::RunEventKind::window_close_requested && !run.main_taken) {
    // The main window made ahead goes with the splash window (the last
    // window then ends the run); its own close means nothing.
    if (event.label == kMainLabel) return;
    if (auto ahead = app.window(kMainLabel)) ahead->close();
  }
  const auto main = main_window(app, run);
  const bool main_exists = main.has_value();
  const bool splash_exists = app.window(kSplashLabel).has_value();
  // The main window's size and state, for the next start (this user's).
  if (event.kind == wv::RunEventKind::window_close_requested && event.label == kMainLabel && main) {
    if (auto s = main->state()) {
      const WindowMemory kept =
          remember_window(main_window_attributes(), s->restore_size.width, s->restore_size.height, s->maximized);
      if (kept != run.memory) {
        std::error_code ec;
        std::filesystem::create_directories(run.memory_file.parent_path(), ec);
        (void)platform::write_private_file(run.memory_file, window_memory_text(kept));
      }
    }
  }
  if (run_event_action(kind_of(event.kind), event.label, main_exists, splash_exists) == RunEventAction::stop_services)
    run.request_stop();
}

std::expected<void, std::string> refused() { return std::unexpected(std::string("not allowed for this page")); }

std::expected<std::string, std::string> query_of(const wv::ScriptMessage& m) {
  auto q = json_string_value(m.body_json);
  if (!q) return std::unexpected(std::string("expected one string"));
  return *q;
}

wv::ScriptReply app_channel(wv::App&, const wv::ScriptMessage& m) {
  if (!page_may_use_shell(m.window_label, m.frame_origin)) return std::unexpected(refused().error());
  auto q = query_of(m);
  if (!q) return std::unexpected(q.error());
  auto answer = app_query_json(*q);
  if (!answer) return std::unexpected("unknown operation: " + *q);
  return *answer;
}

std::string json_bool(bool b) { return b ? "true" : "false"; }

wv::ScriptReply window_channel(wv::App& app, const wv::ScriptMessage& m) {
  if (!page_may_use_shell(m.window_label, m.frame_origin)) return std::unexpected(refused().error());
  auto q = query_of(m);
  if (!q) return std::unexpected(q.error());
  auto w = app.window(m.window_label);
  auto s = w ? w->state() : std::nullopt;
  if (!s) return std::unexpected(std::string("the window is gone"));
  if (*q == "label") return json_quote(m.window_label);
  if (*q == "title") return json_quote(s->title);
  if (*q == "url") return json_quote(s->url);
  if (*q == "inner_size") {
    return "{\"width\":" + std::to_string(s->inner_size.width) + ",\"height\":" +
           std::to_string(s->inner_size.height) + "}";
  }
  if (*q == "is_visible") return json_bool(s->visible);
  if (*q == "is_maximized") return json_bool(s->maximized);
  if (*q == "is_minimized") return json_bool(s->minimized);
  if (*q == "is_focused") return json_bool(s->focused);
  return std::unexpected("unknown operation: " + *q);
}

wv::ScriptReply open_channel(wv::App&, const wv::ScriptMessage& m) {
  if (!page_may_use_shell(m.window_label, m.frame_origin)) return std::unexpected(refused().error());
  auto target = query_of(m);
  if (!target) return std::unexpected(target.error());
  if (!open_target_allowed(*target)) return std::unexpected(std::string("outside the open scope"));
  auto opened = wv::open_with_default_handler(*target);
  if (!opened) return std::unexpected("cannot open: " + opened.error());
  return std::string("null");
}

// The splash page's own requests: Retry, Open log, and what it now shows
// (written to the Server log, so the log tells what the user saw).
wv::ScriptReply splash_channel(const wv::App& app, const wv::ScriptMessage& m, const Path& root, DesktopRun& run) {
  if (!splash_page_may_call(m.window_label, m.frame_origin)) return std::unexpected(refused().error());
  auto q = query_of(m);
  if (!q) return std::unexpected(q.error());
  const SplashRequest request = parse_splash_request(*q);
  switch (request.kind) {
    case SplashRequestKind::retry: {
      std::lock_guard lk(run.m);
      if (!run.startup || !run.startup->retry()) return std::string("false");
      return std::string("true");
    }
    case SplashRequestKind::open_log: {
      const Path log = server_log_path(root);
      if (!platform::path_present(log)) return std::unexpected(std::string("the log does not exist"));
      auto opened = wv::open_with_default_handler(file_url(log));
      if (!opened) return std::unexpected("cannot open: " + opened.error());
      return std::string("true");
    }
    case SplashRequestKind::painted:
      run.mark_first_paint();
      trace_mark("window: splash page painted");
      if (auto splash = app.window(kSplashLabel)) splash->reveal_page();
      // The browser's main window, when it could not be made ahead from
      // the splash's placeholder: from its page.
      if (kMakesMainAhead) app.dispatch([app, &run] { make_main_window_ahead(app, run.handover_delay, run); });
      return std::string("null");
    case SplashRequestKind::shown: {
      std::lock_guard lk(run.m);
      if (request.text != run.last_shown) {
        run.last_shown = request.text;
        append_server_log(root, "[splash] shown: " + request.text);
      }
      return std::string("null");
    }
    case SplashRequestKind::unknown:
      break;
  }
  return std::unexpected("unknown operation: " + *q);
}

// The close question's answers (see main_may_close_now). Only the main
// window; only the word of this run closes it.
wv::ScriptReply close_channel(wv::App& app, const wv::ScriptMessage& m, const DesktopRun& run) {
  if (m.window_label != kMainLabel) return std::unexpected(refused().error());
  auto q = query_of(m);
  if (!q) return std::unexpected(q.error());
  const CloseAnswer answer = parse_close_answer(*q);
  switch (answer.kind) {
    case CloseAnswerKind::asked:
      append_server_log(run.root, "Closing asked first (other tills on the network use this server): " + answer.text);
      return std::string("null");
    case CloseAnswerKind::cancel:
      append_server_log(run.root, "Closing cancelled: Kestavion keeps running");
      return std::string("null");
    case CloseAnswerKind::close:
      if (run.close_token.empty() || answer.text != run.close_token) return std::unexpected(refused().error());
      if (auto main = app.window(kMainLabel)) main->close();
      return std::string("null");
    case CloseAnswerKind::unknown:
      break;
  }
  return std::unexpected("unknown operation: " + *q);
}

wv::SchemeResponse serve_asset(const wv::SchemeRequest& request) {
  AssetResponse a = asset_response(request.path, index_page_bytes(), splash_page_bytes());
  return wv::SchemeResponse{a.status, std::move(a.mime_type), std::move(a.body), std::move(a.headers)};
}

}  // namespace

wv::UriScheme desktop_asset_scheme() { return wv::UriScheme{std::string(kAssetScheme), serve_asset, true, true}; }

std::vector<wv::ScriptChannel> desktop_script_channels() {
  return {wv::ScriptChannel{std::string(kAppChannel), app_channel},
          wv::ScriptChannel{std::string(kWindowChannel), window_channel},
          wv::ScriptChannel{std::string(kOpenChannel), open_channel}};
}

int run_desktop_windows(const Path& root, const std::string& language, const DesktopOptions& options,
                        DesktopStartup* started) {
  trace_mark("window: desktop begins");
  auto run = std::make_shared<DesktopRun>();
  run->startup = started;
  // Read once per start (by the program when it began the start-up): the
  // start-up goes on from them. A settings file that cannot be read keeps
  // the print dialog (the start-up reads it again and reports it).
  std::optional<InstallSettings> settings;
  if (started) {
    settings = started->settings();
  } else if (auto read = read_install_settings(root)) {
    settings = std::move(*read);
  }
  if (settings) {
    run->printing = print_settings_from(settings->values);
    run->standby = standby_settings_from(settings->values, 1).role == TillRole::standby;
    if (!started) run->settings = std::move(settings);
  }

  wv::AppOptions o;
  o.application_id = std::string(kApplicationId);
  o.window_class = std::string(kWindowClass);
  o.data_directory = options.data_directory ? *options.data_directory : webview_data_dir();
  run->root = root;
  run->language = language;
  run->handover_delay = options.handover_delay;
  run->memory_file = *o.data_directory / kWindowMemoryFile;
  if (auto text = platform::read_file(run->memory_file)) run->memory = parse_window_memory(*text);
  if (auto bytes = platform::secure_random_bytes(16)) {
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : *bytes) {
      run->close_token += hex[c >> 4];
      run->close_token += hex[c & 15];
    }
  }
  o.schemes.push_back(desktop_asset_scheme());
  o.script_channels = desktop_script_channels();
  o.script_channels.push_back(wv::ScriptChannel{
      std::string(kSplashChannel), [root, run](wv::App& app, const wv::ScriptMessage& m) {
        return splash_channel(app, m, root, *run);
      }});
  o.script_channels.push_back(wv::ScriptChannel{
      std::string(kCloseChannel), [run](wv::App& app, const wv::ScriptMessage& m) { return close_channel(app, m, *run); }});
  o.setup = [root, language, options, run](wv::App& app) {
    return setup_first_instance(app, root, language, options, *run);
  };
  o.on_second_instance = [run](wv::App& app, const std::vector<std::string>&, const std::string&) {
    bring_to_front(app, main_window(app, *run));
  };
  o.on_run_event = [run](wv::App& app, const wv::RunEvent& event) { on_run_event(app, event, *run); };
  // Ctrl-C, SIGTERM, the session's end: the same stop as a closed window;
  // the application then quits.
  o.on_termination = [run](wv::App&, wv::Termination) { run->request_stop(); };
  // The browser died under the windows: logged, then the same stop as when
  // the main window closes.
  o.on_engine_exit = [root, run](wv::App&, const std::string& what) {
    append_server_log(root, browser_exit_message(what));
    run->request_stop();
  };
  if (kDrawsPlaceholderAhead) {
    // The splash's placeholder as its window will ask for it, drawn while
    // the application is made.
    const WindowAttributes splash = with_memory(splash_window_attributes(), run->memory);
    o.first_placeholder = wv::AppOptions::Placeholder{
        splash_placeholder_svg(language, splash.width, splash.height, splash_wordmark_svg(splash_page_bytes())),
        wv::Size{splash.width, splash.height}};
  }
  o.browser_program = browser_override();
  o.kiosk_printing = run->printing.silent;

  auto app = wv::App::create(std::move(o));
  if (!app) {
    const std::string message = build_failure_message(app.error());
    append_server_log(root, message);
    std::fprintf(stderr, "%s\n", message.c_str());
    platform::show_failure_without_console("Kestavion", message);
    return 1;
  }
  trace_mark("window: application made");
  const int code = app->run({"kestavion-server"});

  // The event loop has ended: the ordered stop of whatever this instance
  // owns (nothing in a second instance).
  DesktopStartup* startup = nullptr;
  std::unique_ptr<SupervisedStartup> owned;
  int exit_override = -1;
  {
    std::lock_guard lk(run->m);
    if (run->view) run->view->stop_waiting();
    startup = run->startup;
    owned = std::move(run->owned);
    exit_override = run->exit_override;
  }
  std::optional<StartupEnd> end;
  if (startup) end = startup->stop();
  if (exit_override >= 0) return exit_override;
  // Closed on a failed start (the error screen, or the application never
  // answering): the start failed, whatever way the window went.
  if (code == 0 && end && (startup_failed(*end) || *end == StartupEnd::not_ready)) return kExitFailed;
  return code;
}

namespace {

// The splash page of a start that failed before there was an Install root
// to run: the failure only, with no log to name and nothing to retry.
class FailureOnlyView final : public SplashView {
 public:
  void attach_splash(wv::Window splash) {
    std::lock_guard lk(m_);
    splash_ = std::move(splash);
  }
  void eval_in_splash(std::string script) override {
    wv::Window splash;
    {
      std::lock_guard lk(m_);
      splash = splash_;
    }
    splash.eval(std::move(script));
  }
  std::expected<void, std::string> create_main_window(const std::string&) override {
    return std::unexpected(std::string("there is no application to open"));
  }

 private:
  std::mutex m_;
  wv::Window splash_;  // empty until the splash window exists
};

// Its page's requests. With no Server log, what it shows goes to standard
// error, as the log's lines do when the log cannot be written.
wv::ScriptReply failure_splash_channel(const wv::App& app, const wv::ScriptMessage& m, std::string& last_shown) {
  if (!splash_page_may_call(m.window_label, m.frame_origin)) return std::unexpected(refused().error());
  auto q = query_of(m);
  if (!q) return std::unexpected(q.error());
  const SplashRequest request = parse_splash_request(*q);
  switch (request.kind) {
    case SplashRequestKind::retry:
      return std::string("false");
    case SplashRequestKind::open_log:
      return std::unexpected(std::string("the log does not exist"));
    case SplashRequestKind::painted:
      if (auto splash = app.window(kSplashLabel)) splash->reveal_page();
      return std::string("null");
    case SplashRequestKind::shown:
      if (request.text != last_shown) {
        last_shown = request.text;
        std::fprintf(stderr, "[splash] shown: %s\n", request.text.c_str());
        std::fflush(stderr);
      }
      return std::string("null");
    case SplashRequestKind::unknown:
      break;
  }
  return std::unexpected("unknown operation: " + *q);
}

}  // namespace

int show_failure_window(const StartupFailure& failure, const std::string& language, const DesktopOptions& options) {
  auto view = std::make_shared<FailureOnlyView>();
  auto last_shown = std::make_shared<std::string>();  // the UI thread's
  wv::AppOptions o;
  o.application_id = std::string(kApplicationId);
  o.window_class = std::string(kWindowClass);
  o.data_directory = options.data_directory ? *options.data_directory : webview_data_dir();
  o.schemes.push_back(desktop_asset_scheme());
  o.script_channels.push_back(wv::ScriptChannel{
      std::string(kSplashChannel), [last_shown](wv::App& app, const wv::ScriptMessage& m) {
        return failure_splash_channel(app, m, *last_shown);
      }});
  o.setup = [view, failure, language](wv::App& app) -> std::expected<void, std::string> {
    view->report_attempt(false);
    view->report_failure(failure);
    wv::WindowOptions so = window_options(
        splash_window_attributes(),
        splash_asset_url(language, splash_still_working_ms(platform::env_text("KESTAVION_SPLASH_STILL_WORKING_MS"))),
        std::make_shared<ApplicationOrigin>());  // no application: the local rule
    // Each finished load gets the failure.
    so.on_page_load = [view](const wv::Window&, const wv::PageLoad& load) {
      if (load.kind == wv::PageLoadKind::finished) view->splash_page_loaded();
    };
    auto splash = app.create_window(std::move(so));
    if (!splash) {
      platform::show_failure_without_console("Kestavion", splash.error());
      return std::unexpected(splash.error());
    }
    view->attach_splash(*splash);
    return {};
  };
  o.on_second_instance = [](wv::App& app, const std::vector<std::string>&, const std::string&) {
    bring_to_front(app, std::nullopt);
  };
  o.browser_program = browser_override();
  auto app = wv::App::create(std::move(o));
  if (!app) {
    const std::string message = build_failure_message(app.error());
    std::fprintf(stderr, "%s\n", message.c_str());
    platform::show_failure_without_console("Kestavion", message);
    return kExitFailed;
  }
  (void)app->run({"kestavion-server"});
  return kExitFailed;  // the start failed, whatever way the window went
}

}  // namespace kv
