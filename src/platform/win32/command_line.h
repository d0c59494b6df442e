// The rules of a Windows command line and environment block, as functions
// without side effects, so that tests can check them case by case.
//
// A Windows program receives one command line, which its C runtime splits
// into argv. Microsoft's rules (those of CommandLineToArgvW and the C
// runtimes):
// - arguments are separated by blanks or tabs outside double quotes;
// - a double quote starts or ends a quoted part;
// - 2n backslashes followed by a double quote give n backslashes, and the
//   quote delimits; 2n+1 backslashes followed by a double quote give n
//   backslashes and a literal quote;
// - backslashes not followed by a double quote are literal.
// The program name (argv[0]) is read differently: up to the next blank, or
// between plain double quotes with no backslash processing.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::platform::win32 {

// One argument as it must appear on the command line so that the rules above
// give it back unchanged (nothing added when nothing needs quoting).
std::wstring quote_argument(std::wstring_view arg);

// The whole command line: the program name, then each argument, separated by
// one blank. Fails on text that is not valid UTF-8, and on a program name
// that cannot be written (it holds a double quote).
std::expected<std::wstring, std::string> build_command_line(std::string_view program,
                                                            const std::vector<std::string>& args);

// Splits a command line by the same rules (the program name first).
std::vector<std::wstring> split_command_line(std::wstring_view line);

// Longest command line CreateProcessW accepts, its terminator excluded.
inline constexpr std::size_t kMaxCommandLine = 32766;

// A Unicode environment block ("NAME=value\0...\0\0") made of `current`
// (entries "NAME=value" as the system lists them) with the variables of
// `add` added, or replacing those of the same name. Entries whose name starts
// with '=' (the per-drive folders) are kept. The block is sorted by name
// without regard to case, as the system expects.
std::wstring environment_block(const std::vector<std::wstring>& current,
                               const std::vector<std::pair<std::wstring, std::wstring>>& add);

// Whether two environment names are the same variable (ordinal comparison
// without case, as the system compares them).
bool same_env_name(std::wstring_view a, std::wstring_view b);

}  // namespace kv::platform::win32
