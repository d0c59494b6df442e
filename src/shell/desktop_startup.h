// The desktop's start-up as the windows see it: the supervisor behind a
// view that holds what the start-up reports until the windows take it.
//
// The program begins it itself, before it loads the desktop module (whose
// window libraries take a while to load), once it holds the desktop's
// single-instance guard (platform/desktop_instance.h): the servers start
// while the windows' libraries load. The module then takes the view over;
// what the start-up reported before reaches it first, in order. A module
// that begins none itself makes one the same way. It crosses the module
// boundary as the abstract DesktopStartup only, so that its code stays the
// code of whoever made it.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings.h"
#include "supervision/startup_view.h"
#include "supervision/supervisor.h"

namespace kv {

class DesktopStartup {
 public:
  virtual ~DesktopStartup() = default;
  // The installation's settings as read when this start began (nullopt when
  // they could not be read: the start-up reads them again and reports it).
  virtual const std::optional<InstallSettings>& settings() const = 0;
  // From now on the start-up reports to `view` (which must outlive stop());
  // what it reported before comes first, in order. Once.
  virtual void attach(StartupView& view) = 0;
  virtual bool retry() = 0;
  // Cheap, any thread; a start-up waiting for its view waits no longer.
  virtual void request_stop() = 0;
  // The ordered stop; idempotent. The start-up's end as it was before it.
  virtual std::optional<StartupEnd> stop() = 0;
  virtual std::vector<std::string> secrets() const = 0;
};

// Until a view is attached: every report kept, in order, and the main
// window asked for only once there is a view (or never, after release()).
class HeldView final : public StartupView {
 public:
  void attach(StartupView& view);
  // No view will come: a start-up asking for its main window is refused.
  void release();

  void report_attempt(bool first_run) override;
  void report_stage(std::string_view name) override;
  void report_failure(const StartupFailure& failure) override;
  void report_ready(std::string_view address) override;
  void report_stood_down(const StartupFailure& failure) override;
  void report_notice(std::string_view text) override;
  std::expected<void, std::string> create_main_window(const std::string& address) override;
  void main_moved(const std::string& address) override;

 private:
  // `call` on the view now, or kept for it.
  void pass(std::function<void(StartupView&)> call);
  std::mutex m_;
  std::condition_variable cv_;
  StartupView* view_ = nullptr;
  bool released_ = false;
  std::vector<std::function<void(StartupView&)>> kept_;
};

class SupervisedStartup final : public DesktopStartup {
 public:
  // Takes the installation (Supervisor::open); `settings` as read for this
  // start (the supervisor starts from them).
  static std::expected<std::unique_ptr<SupervisedStartup>, AlreadyRunning> open(
      const Path& install_root, std::optional<InstallSettings> settings, SupervisorOptions options = {});
  // Starts the start-up (reporting to the held view); false when it cannot.
  bool start();
  ~SupervisedStartup() override;  // the ordered stop, if not done yet
  SupervisedStartup(const SupervisedStartup&) = delete;
  SupervisedStartup& operator=(const SupervisedStartup&) = delete;

  const std::optional<InstallSettings>& settings() const override { return settings_; }
  void attach(StartupView& view) override { held_.attach(view); }
  bool retry() override { return supervisor_->retry(); }
  void request_stop() override;
  std::optional<StartupEnd> stop() override;
  std::vector<std::string> secrets() const override { return supervisor_->secrets(); }

 private:
  SupervisedStartup(std::optional<InstallSettings> settings, std::unique_ptr<Supervisor> supervisor)
      : settings_(std::move(settings)), supervisor_(std::move(supervisor)) {}
  const std::optional<InstallSettings> settings_;
  HeldView held_;  // outlives the supervisor's stop
  std::unique_ptr<Supervisor> supervisor_;
};

}  // namespace kv
