// A stable name-making hash for every layer (the platform's object and pipe
// names, the foundation's folder and socket names): FNV-1a, 64 bits. Not
// for anything secret; the same for the same bytes in every run and build.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv::platform {

std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace kv::platform
