// Building App bundles and Install roots for the application-server tests.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appserver/bundle_format.h"
#include "platform/tar_write.h"
#include "support/temp_dir.h"

namespace kv::test {

// Byte i is seed + 7 * i, cut to eight bits: seed 1 begins 1, 8, 15, and seed 250 begins 250, 1.
// Different seeds give different keys.
inline BundleKey test_key(std::uint8_t seed) {
  BundleKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

// Two lower-case digits for each byte, high half first, so test_key(1) begins "01080f".
inline std::string key_hex(const BundleKey& k) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : k) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

using Bytes = std::vector<std::uint8_t>;

inline Bytes seal(const BundleKey& key, std::span<const std::uint8_t> payload) {
  const std::array<std::uint8_t, kBundleNonceSize> nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto b = seal_bundle(key, nonce, payload);
  EXPECT_TRUE(b.has_value());
  // EXPECT_TRUE records a failure and goes on, so a failed seal returns empty bytes here instead
  // of reading a value that is not there.
  return b ? *b : Bytes{};
}

// app/index.php, app/Config/App.php, vendor/codeigniter4/framework/system/bootstrap.php
inline Bytes three_file_tar(bool with_vendor = true) {
  platform::TarWriter w;
  w.set_mtime(1300000000);  // an arbitrary time the unpacking must replace
  EXPECT_TRUE(w.add_directory("app"));
  EXPECT_TRUE(w.add_file("app/index.php", std::string_view("<?php echo 'ok';")));
  EXPECT_TRUE(w.add_directory("app/Config"));
  EXPECT_TRUE(w.add_file("app/Config/App.php", std::string_view("<?php // config")));
  // Without it the archive holds app/ alone. The vendor file is added with no add_directory call
  // for its folders, unlike those under app.
  if (with_vendor) {
    EXPECT_TRUE(w.add_file("vendor/codeigniter4/framework/system/bootstrap.php", std::string_view("<?php // ci4")));
  }
  auto t = w.finish();
  EXPECT_TRUE(t.has_value());
  return t ? *t : Bytes{};
}

// Missing parent folders are made first, as an ofstream does not create them; an existing file is
// replaced.
inline void write_bytes(const std::filesystem::path& p, std::span<const std::uint8_t> b) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// An Install root with tmp/ and kestavion.conf (a fixed password, so nothing
// is generated, and the bundle key when given).
inline void make_install_root(const std::filesystem::path& root, const std::optional<BundleKey>& key) {
  // Creating tmp makes the root as well when it is missing.
  std::filesystem::create_directories(root / "tmp");
  std::string conf = "db_root_password = TestPassword123\n";
  if (key) conf += "bundle_key = " + key_hex(*key) + "\n";
  write_text(root / "kestavion.conf", conf);
}

// The Server log's messages without their time stamps.
inline std::vector<std::string> log_messages(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::ifstream f(root / "tmp" / "kestavion_server.log");
  for (std::string line; std::getline(f, line);) {
    // The cut is at the first "] ": in "[time] Ready" it is found at 5, so the message starts at
    // 7. A line without it is kept whole, and a missing log gives an empty list.
    const auto close = line.find("] ");
    out.push_back(close == std::string::npos ? line : line.substr(close + 2));
  }
  return out;
}

}  // namespace kv::test
