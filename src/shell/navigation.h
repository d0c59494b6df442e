// Where the windows may go, and the address of the splash page file.
#pragma once

#include <string>
#include <string_view>

#include "foundation/install_layout.h"
#include "shell/url.h"

namespace kv {

// The navigation filter of both windows: the schemes "data", "file" and the
// embedded assets' scheme go anywhere; any other scheme only to the hosts
// "127.0.0.1", "localhost" and the embedded assets' host. Port, path and
// query play no part.
bool allow_navigation(const ParsedUrl& url);
// The same on a URL's text; a text that does not parse is refused.
bool allow_navigation(std::string_view url);
// The filter of a window that shows the application at `application`: for a
// loopback address (this till's own PHP), or none yet, the rule above; for
// another address (a standby showing its main till's application) "data",
// "file" and the embedded assets as above, and otherwise exactly the
// application's origin: its scheme, host and port (the scheme's default port
// when none is written), nothing on the loopback address.
bool allow_navigation(const ParsedUrl& url, std::string_view application);
bool allow_navigation(std::string_view url, std::string_view application);

// The file's address (file_url) + "?lang=" + language.
std::string splash_url_from_text(std::string_view path_text, std::string_view language);
std::string splash_url(const Path& splash_file, std::string_view language);
// The address the splash window opens: the Splash URL, or the embedded
// "/index.html" when that does not parse.
std::string splash_window_url(const Path& splash_file, std::string_view language);

}  // namespace kv
