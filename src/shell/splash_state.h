// What the splash page should show for the current attempt, kept by the
// program so that a page that loads late (or reloads) is brought up to date:
// a stage or error that reached the window before its script ran is never
// lost. Pure values and the scripts made from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervision/startup_view.h"

namespace kv {

// A failure as the page receives it.
struct PageFailure {
  FailureKind kind = FailureKind::internal;
  std::string message;  // the technical text, shown under the page's own words
  bool can_retry = true;
  bool log_available = false;  // "Open log" is offered only for a log that exists
  std::string details;         // what "Copy details" copies
};

struct SplashState {
  int attempt = 0;  // 1 for the first start, one more for each retry
  bool first_run = false;
  std::vector<std::string> stages;  // real stages of this attempt, in order
  std::optional<std::string> notice;  // a standing notice that does not stop the start
  std::optional<PageFailure> failure;
  std::optional<std::string> ready_address;
};

// The scripts of the stage protocol for the parts of the state.
//   attempt: __kvAttempt(first_run, number)   a new attempt: the page starts
//            over (the same number again changes nothing)
//   failure: __kvError(message, {kind, retry, log, details})
std::string attempt_script(bool first_run, int number);
std::string failure_script(const PageFailure& failure);
// Everything a freshly loaded page needs to show `state`, in order; the
// page's functions are idempotent, so a part it had already seen is harmless.
std::string splash_replay_script(const SplashState& state);

// What "Copy details" copies: the error, the last stage reached, the log's
// place and its last lines, secrets hidden as --diagnose hides them.
struct DetailsInput {
  const PageFailure* failure = nullptr;
  std::string_view last_stage;  // empty: none reached
  std::string_view log_path;
  bool log_available = false;
  std::string_view log_tail;  // the last lines of the log
  std::vector<std::string> secrets;
};
std::string failure_details(const DetailsInput& in);

// Messages the splash page posts on its channel (kv_splash): "retry",
// "open_log", "painted" (its first frame is on screen), or "shown:" followed
// by what the page now shows.
enum class SplashRequestKind { retry, open_log, painted, shown, unknown };
struct SplashRequest {
  SplashRequestKind kind = SplashRequestKind::unknown;
  std::string text;  // shown: the page's text
};
SplashRequest parse_splash_request(std::string_view message);

}  // namespace kv
