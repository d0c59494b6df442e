// Files the desktop shell carries inside the program.
#pragma once

#include <string_view>

namespace kv {

// The embedded "/index.html" (assets/index/index.html).
std::string_view index_page_bytes();
// The window icon: the 16 x 16 RGBA PNG of config/icons.
std::string_view window_icon_png();

}  // namespace kv
