/*
 * Names a shared library and fetches one function from it, returning the loader's message if
 * either step fails.
 */
#include <dlfcn.h>

#include "platform/module.h"

namespace kv::platform {

std::string module_file_name(std::string_view base) { return std::string(base) + ".so"; }

std::expected<void*, std::string> load_module_function(const std::filesystem::path& module, const char* symbol) {
  // RTLD_NOW makes unresolved functions fail here, not at a later call.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = ::dlerror();
    return std::unexpected(e != nullptr ? std::string(e) : "cannot load " + module.string());
  }
  void* fn = ::dlsym(handle, symbol);
  if (fn == nullptr) {
    const char* e = ::dlerror();
    return std::unexpected(e != nullptr ? std::string(e) : std::string("no ") + symbol + " in " + module.string());
  }
  return fn;
}

}  // namespace kv::platform
