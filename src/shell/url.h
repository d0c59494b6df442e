// Absolute URLs as the windows' rules read them, and the address of a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/install_layout.h"

namespace kv {

// The parts of an absolute URL that the window rules look at.
struct ParsedUrl {
  std::string scheme;               // lower case, without the colon
  std::optional<std::string> host;  // lower case (ASCII); nullopt when the URL has no authority
  std::optional<std::uint16_t> port;
  std::string rest;  // path, query and fragment as written
};

// Parses an absolute URL the way a browser reads its authority: ASCII tab and
// line breaks are dropped, the scheme and host are lower-cased, user
// information before the last "@" is no part of the host, and for the web
// schemes (http, https, ws, wss, ftp, file) a backslash ends the authority
// like a slash. nullopt for relative references, empty web hosts, hosts with
// forbidden characters and invalid ports.
std::optional<ParsedUrl> parse_url(std::string_view text);

// "file://" + the file's path with backslashes turned into slashes (a "/" put
// in front when the path does not start with one, as with "C:/..."). Bytes a
// URL path cannot hold as they are (controls, blanks, non-ASCII, '"', '#',
// '%', '<', '>', '?', '`', '{', '}') are percent-encoded, so the address
// names the very file.
std::string file_url_from_text(std::string_view path_text);
std::string file_url(const Path& file);

}  // namespace kv
