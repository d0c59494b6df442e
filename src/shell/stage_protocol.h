// The supervisor's side of the stage protocol: small scripts evaluated in the
// splash window that call the page's __kvStage, __kvError and __kvReady.
// Nothing flows back from the page.
#pragma once

#include <string>
#include <string_view>

#include "shell/splash_sink.h"
#include "supervision/startup_view.h"

namespace kv {

enum class PageText {
  message,  // free text such as an error message
  address,  // an address; double quotes are left as they are
};

// Turns `text` into the body of a single-quoted JavaScript string literal whose
// value is `text` again. In this order: backslash -> \\, apostrophe -> \',
// double quote -> \" (messages only). Line breaks (LF, CR, U+2028, U+2029) and
// the other C0 controls are written as escapes so the script always parses,
// "</" becomes "<\/" so the script could also sit inside an HTML script
// element, and bytes that are not valid UTF-8 become U+FFFD. Everything else
// passes unchanged.
std::string escape_for_page(std::string_view text, PageText kind = PageText::message);

// The scripts themselves.
std::string stage_script(std::string_view stage_name);
std::string error_script(std::string_view message);
// A standing notice under the stage: window.__kvNotice('text').
std::string notice_script(std::string_view text);
std::string ready_script(std::string_view address);

// Each evaluates its script in the splash window through `sink`.
void send_stage(SplashSink& sink, std::string_view stage_name);
void send_error(SplashSink& sink, std::string_view message);
void send_notice(SplashSink& sink, std::string_view text);
void send_ready(SplashSink& sink, std::string_view address);

}  // namespace kv
