// A unique scratch folder removed at the end of a test.
#pragma once

#include <filesystem>
#include <string>

namespace kv::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kvtest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `data` to `p`, creating parent folders.
void write_text(const std::filesystem::path& p, const std::string& data);
std::string read_text(const std::filesystem::path& p);

// Scoped environment variable (restored at the end of the scope).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace kv::test
