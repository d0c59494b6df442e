// Folders that only the running user can enter (for server sockets and other
// per-user runtime files).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kv::platform {

// The effective user's numeric id (0 where the notion does not exist).
std::uint32_t effective_user_id();

// Makes `dir` a folder only this user can enter. A missing folder is created
// (its parent must exist) with access for its owner only; an existing one is
// accepted when it is a real directory (not a link) owned by this user, and any
// access for group or others is taken away. Anything else is an error.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace kv::platform
