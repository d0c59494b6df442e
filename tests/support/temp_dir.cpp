#include "support/temp_dir.h"

#include "foundation/install_layout.h"
#include "platform/system.h"

#include <cstdlib>
#include <fstream>
#include <random>

namespace kv::test {

TempDir::TempDir(const std::string& prefix) {
  const auto base = platform::env_raw("KV_TEST_TMP");
  std::filesystem::path root = base ? path_from_utf8(*base) : std::filesystem::temp_directory_path();
  std::random_device rd;
  for (;;) {
    auto p = root / path_from_utf8(prefix + "-" + std::to_string(rd()) + std::to_string(rd() % 1000));
    std::error_code ec;
    // True only when a new folder was made, so a name already taken draws fresh numbers instead of
    // sharing a folder.
    if (std::filesystem::create_directories(p, ec)) {
      path_ = p;
      break;
    }
  }
}

TempDir::~TempDir() {
  if (platform::env_raw("KV_KEEP_TEST_DIRS")) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// Through the program's own reading, which shares the file with everyone:
// on Windows a C runtime stream gives no FILE_SHARE_DELETE and fails while
// the program appends to the file (the Server log).
std::string read_text(const std::filesystem::path& p) { return platform::read_file(p).value_or(std::string()); }

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // had_ keeps a variable that was set to an empty value apart from one that was unset.
  if (auto v = platform::env_raw(name_)) {
    had_ = true;
    old_ = *v;
  }
  if (value)
    platform::env_set(name_, value);
  else
    platform::env_unset(name_);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    platform::env_set(name_, old_);
  else
    platform::env_unset(name_);
}

}  // namespace kv::test
