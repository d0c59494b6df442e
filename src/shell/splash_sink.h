// The handle through which background threads talk to the splash page.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace kv {

// Evaluates one script (UTF-8 text) in the page currently loaded in the splash
// window. May be called from any thread; the shell runs the script
// asynchronously. Reports nothing: when the window is gone, the page is not
// loaded yet or the script throws, the call simply has no effect.
class SplashSink {
 public:
  virtual ~SplashSink() = default;
  virtual void eval_in_splash(std::string script) = 0;
};

// A sink backed by a callable (tests).
class FunctionSplashSink final : public SplashSink {
 public:
  explicit FunctionSplashSink(std::function<void(std::string)> fn) : fn_(std::move(fn)) {}
  void eval_in_splash(std::string script) override {
    if (fn_) fn_(std::move(script));
  }

 private:
  std::function<void(std::string)> fn_;
};

}  // namespace kv
