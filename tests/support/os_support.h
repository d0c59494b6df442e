// What tests need to know or do differently on each system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kv::test {

// One byte from the read end of a pipe (a descriptor, or a handle on
// Windows, as Process::stdout_pipe() gives it); nullopt at its end.
std::optional<char> read_pipe_byte(int pipe);

// How many files (descriptors, or handles on Windows) this process has open.
std::size_t open_file_count();

// Whether this Windows program runs under Wine rather than Windows (always
// false elsewhere).
bool running_under_wine();

// A file held open for appending, as another writer of a log holds it
// (POSIX: O_APPEND; Windows: append access, shared for reading, writing and
// renaming).
class HeldAppendFile {
 public:
  explicit HeldAppendFile(const std::filesystem::path& p);
  ~HeldAppendFile();
  HeldAppendFile(const HeldAppendFile&) = delete;
  HeldAppendFile& operator=(const HeldAppendFile&) = delete;
  bool ok() const;
  bool write(std::string_view text);

 private:
  std::intptr_t h_ = -1;
};

}  // namespace kv::test
