/*
 * Turns the kept splash state into scripts, a failure into copyable text, and the page's messages
 * into requests. The functions keep nothing themselves: a replay is the concatenation of the same
 * scripts that are sent singly, so a reloaded page takes the same path as one that saw the events
 * live.
 */
#include "shell/splash_state.h"

#include "foundation/version.h"
#include "shell/diagnose.h"
#include "shell/stage_protocol.h"
#include "supervision/startup_sequence.h"

namespace kv {

std::string attempt_script(bool first_run, int number) {
  return std::string("if(window.__kvAttempt){try{window.__kvAttempt(") + (first_run ? "true" : "false") + "," +
         std::to_string(number) + ");}catch(_){}}";
}

// Each text sits in a single-quoted literal and must go through escape_for_page; the two flags are
// written as bare JavaScript booleans.
std::string failure_script(const PageFailure& f) {
  std::string s = "if(window.__kvError){window.__kvError('";
  s += escape_for_page(f.message);
  s += "',{kind:'";
  s += escape_for_page(failure_kind_name(f.kind));
  s += "',retry:";
  s += f.can_retry ? "true" : "false";
  s += ",log:";
  s += f.log_available ? "true" : "false";
  s += ",details:'";
  s += escape_for_page(f.details);
  s += "'});}";
  return s;
}

std::string splash_replay_script(const SplashState& state) {
  // Attempt 0 means no start has been reported, so no attempt script is sent. Otherwise it comes
  // first, because it makes the page start over and would wipe out whatever preceded it.
  std::string s = state.attempt > 0 ? attempt_script(state.first_run, state.attempt) : std::string();
  for (const auto& st : state.stages) s += stage_script(st);
  if (state.notice) s += notice_script(*state.notice);
  if (state.failure) s += failure_script(*state.failure);
  if (state.ready_address) s += ready_script(*state.ready_address);
  return s;
}

std::string failure_details(const DetailsInput& in) {
  std::string s = "Kestavion Server " + std::string(kProductVersion) + " — the start failed\n";
  if (in.failure) {
    s += "Error: " + in.failure->message + "\n";
    s += "Cause: " + std::string(failure_kind_name(in.failure->kind)) + "\n";
  }
  s += "Last stage reached: " + (in.last_stage.empty() ? std::string("none") : std::string(in.last_stage)) + "\n";
  s += "Server log: " + std::string(in.log_path) + (in.log_available ? "" : " (could not be written)") + "\n";
  if (in.log_available && !in.log_tail.empty()) {
    s += "Last log lines:\n";
    s += in.log_tail;
    if (s.back() != '\n') s += '\n';
  }
  // Redaction runs over the finished text, so it covers the error message and the log path as well
  // as the log lines.
  return redact(std::move(s), in.secrets);
}

SplashRequest parse_splash_request(std::string_view m) {
  if (m == "retry") return {SplashRequestKind::retry, {}};
  if (m == "open_log") return {SplashRequestKind::open_log, {}};
  if (m == "painted") return {SplashRequestKind::painted, {}};
  // The text after the six-character prefix is kept as it is, and may be empty.
  if (m.starts_with("shown:")) return {SplashRequestKind::shown, std::string(m.substr(6))};
  return {};
}

}  // namespace kv
