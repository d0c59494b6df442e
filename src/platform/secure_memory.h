// Memory that once held secrets: wiped in a way the compiler cannot drop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::platform {

// Overwrites `n` bytes at `p` with zeros.
void secure_wipe(void* p, std::size_t n);

inline void secure_wipe(std::string& s) {
  secure_wipe(s.data(), s.size());
}

// Wipes the texts it was given when its scope ends, however it ends: a
// secret read for a while (a key, a password, a file's old text) is never
// left behind by an early return.
class WipeOnExit {
 public:
  WipeOnExit(std::initializer_list<std::string*> texts) : texts_(texts) {}
  explicit WipeOnExit(std::optional<std::string>& text) : maybe_(&text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    for (std::string* t : texts_) secure_wipe(*t);
    if (maybe_ && *maybe_) secure_wipe(**maybe_);
  }

 private:
  std::vector<std::string*> texts_;
  std::optional<std::string>* maybe_ = nullptr;
};

// An allocator that wipes every block before giving it back, so a growing
// vector leaves no stale copy of its contents behind either.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  // Sized construction leaves bytes uninitialised: buffers are always filled
  // completely (and wiped on release) before anyone reads them.
  template <class U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

// Bytes that are wiped when released (decrypted payloads, keys).
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace kv::platform
