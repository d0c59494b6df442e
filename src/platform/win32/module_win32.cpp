#include "platform/module.h"
#include "platform/win32/win32_util.h"

namespace kv::platform {

std::string module_file_name(std::string_view base) { return std::string(base) + ".dll"; }

std::expected<void*, std::string> load_module_function(const std::filesystem::path& module, const char* symbol) {
  // The module's own dependencies are looked for beside it and in the
  // system's folders only, never in the current folder.
  HMODULE handle = ::LoadLibraryExW(module.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle == nullptr) return std::unexpected(win32::last_error_text(("cannot load " + module.string()).c_str()));
  FARPROC fn = ::GetProcAddress(handle, symbol);
  if (fn == nullptr) return std::unexpected(std::string("no ") + symbol + " in " + module.string());
  return reinterpret_cast<void*>(fn);
}

}  // namespace kv::platform
