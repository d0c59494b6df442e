// Reading a child's captured output in tests, on any system.
#pragma once

#include <optional>

namespace kv::test {

// One byte from the read end of a pipe (a descriptor, or a handle on
// Windows, as Process::stdout_pipe() gives it); nullopt at its end.
std::optional<char> read_pipe_byte(int pipe);

// Whether this Windows program runs under Wine rather than Windows (always
// false elsewhere).
bool running_under_wine();

}  // namespace kv::test
