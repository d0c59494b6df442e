// Small helpers shared by the harnesses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kv::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property: report it and let libFuzzer keep the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}
#define KVF_CHECK(cond) \
  do {                  \
    if (!(cond)) ::kv::fuzz::fail(#cond); \
  } while (0)

// Takes bytes from the front of the input, for harnesses that need a few
// numbers besides the text.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  template <class T>
  T take() {
    T v{};
    for (std::size_t i = 0; i < sizeof(T) && size_ > 0; ++i, ++data_, --size_) v = static_cast<T>((v << 8) | *data_);
    return v;
  }
  std::string_view take_text(std::size_t n) {
    if (n > size_) n = size_;
    std::string_view t(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    size_ -= n;
    return t;
  }
  std::string_view rest() { return take_text(size_); }
  bool empty() const { return size_ == 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace kv::fuzz
