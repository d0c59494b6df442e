/*
 * Turns an optional wish for a browser into the path of one that exists, or into an error text. An
 * ordered candidate list is built from the operating system and the environment, then walked until
 * one entry resolves to a regular file. When none does, the same list is turned into the failure
 * text, so the message matches what was tried. A given path skips the list altogether.
 */
#include "platform/browser/browser_locate.h"

#include <system_error>

#include "platform/browser/os.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace kv::platform::webview::browser {

std::vector<BrowserCandidate> browser_candidates(OsFamily system, const EnvReader& env) {
  using Kind = BrowserCandidate::Kind;
  std::vector<BrowserCandidate> out;
  if (system == OsFamily::posix) {
    // These are bare program names; locate_browser joins each one to the PATH folders.
    for (const char* name : {"chromium", "google-chrome", "microsoft-edge"}) out.push_back({Kind::on_path, name});
    return out;
  }
  struct Product {
    const char* exe;
    const char* folder;  // below a Program Files or the per-user folder
  };
  for (const Product& p : {Product{"msedge.exe", "Microsoft\\Edge\\Application\\"},
                           Product{"chrome.exe", "Google\\Chrome\\Application\\"}}) {
    // One registration entry and up to three folders per product: with all three variables set the
    // list has 2 * (1 + 3) = 8 entries.
    out.push_back({Kind::app_paths, p.exe});
    for (const char* base : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
      auto dir = env(base);
      if (!dir || dir->empty()) continue;
      std::string path = *dir;
      if (path.back() != '\\' && path.back() != '/') path += '\\';
      out.push_back({Kind::file, path + p.folder + p.exe});
    }
  }
  return out;
}

std::string browser_not_found_message(const std::vector<BrowserCandidate>& tried) {
  std::string on_path, registered, files;
  auto add = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : ", ") + item; };
  for (const auto& c : tried) {
    switch (c.kind) {
      case BrowserCandidate::Kind::on_path: add(on_path, c.text); break;
      case BrowserCandidate::Kind::app_paths: add(registered, c.text); break;
      case BrowserCandidate::Kind::file: add(files, c.text); break;
    }
  }
  std::string text = "no Chromium-family browser found (looked for";
  std::string parts;
  if (!registered.empty()) add(parts, registered + " registered under App Paths");
  if (!files.empty()) add(parts, files);
  if (!on_path.empty()) add(parts, on_path + " on PATH");
  return text + " " + parts + ")";
}

namespace {

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload does not throw: an unreadable or missing path simply counts as no
  // file.
  return std::filesystem::is_regular_file(p, ec);
}

std::optional<std::filesystem::path> on_path(const std::string& name, OsFamily system) {
  const auto path = env_raw("PATH");
  if (!path) return std::nullopt;
  const char sep = system == OsFamily::windows ? ';' : ':';
  std::size_t start = 0;
  while (start <= path->size()) {
    std::size_t end = path->find(sep, start);
    // The last entry has no separator after it. For "/a:/b" (size 5) the ends are 2 and 5, so
    // start goes 0, 3, 6 and the loop stops.
    if (end == std::string::npos) end = path->size();
    const std::string dir = path->substr(start, end - start);
    // An empty entry is skipped, so it does not stand for the current directory.
    if (!dir.empty()) {
      const std::filesystem::path candidate = path_from_utf8(dir) / name;
      if (is_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::filesystem::path, std::string> locate_browser(const std::optional<std::filesystem::path>& wanted) {
  if (wanted) {
    // There is no fallback to the candidates when the given path is missing.
    if (is_file(*wanted)) return *wanted;
    return std::unexpected("the browser " + wanted->string() + " does not exist");
  }
  constexpr OsFamily system = this_os();
  const auto candidates = browser_candidates(system, [](const std::string& name) { return env_text(name); });
  for (const auto& c : candidates) {
    std::optional<std::filesystem::path> found;
    switch (c.kind) {
      case BrowserCandidate::Kind::on_path: found = on_path(c.text, system); break;
      case BrowserCandidate::Kind::app_paths: found = registered_app_path(c.text); break;
      case BrowserCandidate::Kind::file:
        if (is_file(path_from_utf8(c.text))) found = path_from_utf8(c.text);
        break;
    }
    // Checked for every kind, since a registration can name a file that is no longer there.
    if (found && is_file(*found)) return *found;
  }
  return std::unexpected(browser_not_found_message(candidates));
}

}  // namespace kv::platform::webview::browser
