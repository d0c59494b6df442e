// The splash page as embedded into the program at build time.
#pragma once

#include <string_view>

namespace kv {

// The exact bytes of the splash page file (UTF-8, beginning with a byte-order
// mark). The storage lives for the whole run.
std::string_view splash_page_bytes();

}  // namespace kv
