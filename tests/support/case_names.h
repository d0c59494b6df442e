// How the cases of a parameterised suite show in test names and failure
// messages. GoogleTest prints a case struct it cannot stream as its raw bytes
// (pointers included), so each case struct gets a PrintTo in its own namespace
// that writes what tells its cases apart: its name, or a few of its fields.
// The printed value is part of ctest's test names (gtest_discover_tests reads
// `--gtest_list_tests`), so it must be one line, short, and the same in every
// build.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::test {

// `text` (a raw input, file contents, a URL) as a case's name shows it: in
// double quotes, with quotes, backslashes, control and non-ASCII bytes escaped
// (\n, \t, \xC3), and past `keep` bytes cut, with how much was left out:
// "GET / HTTP/1.1\r\nHost: 127.0"...(+40).
std::string shown_text(std::string_view text, std::size_t keep = 40);

}  // namespace kv::test
