// Shared modules loaded at run time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kv::platform {

// "<base>.so" here ("<base>.dll" on Windows).
std::string module_file_name(std::string_view base);
// Loads `module` (its own symbols kept to itself) and returns the address of
// the function `symbol`, or the system's error text. The module stays loaded.
std::expected<void*, std::string> load_module_function(const std::filesystem::path& module, const char* symbol);

}  // namespace kv::platform
