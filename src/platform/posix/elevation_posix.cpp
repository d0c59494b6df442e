// Asking for an administrator's rights: nothing on POSIX asks for them the
// way Windows' consent prompt does.
#include "platform/process.h"

namespace kv::platform {

std::expected<ExitCode, ElevatedRunFailure> run_elevated(const std::filesystem::path&,
                                                         const std::vector<std::string>&) {
  return std::unexpected(ElevatedRunFailure{ElevatedRunError::unsupported, "not on this system"});
}

}  // namespace kv::platform
