// Which browser drives the windows: the rules (pure) and the look-up.
//
//   Windows: Microsoft Edge (its App Paths registration, then its usual
//            install folders), then Google Chrome the same way.
//   Linux:   chromium, google-chrome, microsoft-edge on PATH, in this order.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/os.h"

namespace kv::platform::webview::browser {

struct BrowserCandidate {
  enum class Kind {
    app_paths,  // a program name registered under App Paths (Windows)
    file,       // a full path
    on_path,    // a program name looked up on PATH
  };
  Kind kind = Kind::file;
  std::string text;
  friend bool operator==(const BrowserCandidate&, const BrowserCandidate&) = default;
};

// The candidates in the order they are tried. `env` reads an environment
// variable (nullopt or empty: unset); folders under unset variables are
// left out.
using EnvReader = std::function<std::optional<std::string>(const std::string&)>;
std::vector<BrowserCandidate> browser_candidates(OsFamily system, const EnvReader& env);

// The failure text naming what was looked for.
std::string browser_not_found_message(const std::vector<BrowserCandidate>& tried);

// The first candidate present on this machine; `wanted` (when given) is the
// only one tried.
std::expected<std::filesystem::path, std::string> locate_browser(const std::optional<std::filesystem::path>& wanted);

}  // namespace kv::platform::webview::browser
