// What tests need to know or do differently on each system.
#pragma once

#include <cstddef>
#include <optional>

namespace kv::test {

// One byte from the read end of a pipe (a descriptor, or a handle on
// Windows, as Process::stdout_pipe() gives it); nullopt at its end.
std::optional<char> read_pipe_byte(int pipe);

// How many files (descriptors, or handles on Windows) this process has open.
std::size_t open_file_count();

// Whether this Windows program runs under Wine rather than Windows (always
// false elsewhere).
bool running_under_wine();

}  // namespace kv::test
