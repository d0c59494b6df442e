// Files the desktop shell carries inside the program.
#pragma once

#include <string_view>
#include <vector>

namespace kv {

// The embedded "/index.html" (assets/index/index.html).
std::string_view index_page_bytes();
// The window icon: the 16 x 16 RGBA PNG of config/icons.
std::string_view window_icon_png();
// The same icon at 32, 48, 128 and 256 pixels (config/icons).
std::vector<std::string_view> larger_window_icon_pngs();

}  // namespace kv
