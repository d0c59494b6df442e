#include "shell/splash_page.h"

// Generated from assets/splash/splash.html by cmake/embed.cmake.
extern const unsigned char kv_splash_page[];
extern const unsigned long kv_splash_page_size;

namespace kv {

std::string_view splash_page_bytes() {
  return {reinterpret_cast<const char*>(kv_splash_page), static_cast<std::size_t>(kv_splash_page_size)};
}

}  // namespace kv
