// The Ports file and whether an instance runs for an Install root.
//
// The one owner of an installation holds its installation lock
// (tmp/kestavion.lock) for as long as it lives, and writes the Ports file
// (.kestavion_ports: the PHP and database ports and its process id) once the
// application answers; its ordered stop removes the file. Everything that
// asks "does an instance run here, and where?" asks here: the supervisor when
// it takes the installation, and the one-shot commands (--status, --stop,
// --diagnose, --backup-now, --restore).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/install_layout.h"
#include "platform/instance_lock.h"

namespace kv {

// The Ports file's numbers.
struct PortsFileFacts {
  std::uint16_t php_port = 0;
  std::uint16_t db_port = 0;
  std::uint32_t pid = 0;
};

// The Ports file: five LF-terminated lines of JSON.
std::string ports_file_text(std::uint16_t php_port, std::uint16_t db_port, std::uint32_t pid);
// Reads the Ports file's text ("php_port", "db_port", "pid" members); nullopt
// when a member is missing or out of range. A standby's "php_port" is 0: it
// serves no application of its own (its window shows its main till's).
std::optional<PortsFileFacts> parse_ports_file(std::string_view text);
// The application's address: "http://127.0.0.1:{php_port}".
std::string address_of(const PortsFileFacts& ports);
// The address the Ports file's "php_port" names; nullopt when it names none.
std::optional<std::string> address_from_ports_file(std::string_view text);

// Writes the Ports file with this process's id; housekeeping, so a failure
// is ignored.
void write_ports_file(const Path& install_root, std::uint16_t php_port, std::uint16_t db_port);
// Removes the Ports file when it is there.
void remove_ports_file(const Path& install_root);
// The Ports file's text; nullopt when there is none or it cannot be read.
std::optional<std::string> read_ports_file(const Path& install_root);

// The lock file: tmp/kestavion.lock.
Path installation_lock_file(const Path& install_root);
// Takes the installation lock without waiting (tmp/ is made first when it is
// missing).
std::expected<platform::InstanceLock, platform::InstanceLockFailure> take_installation_lock(const Path& install_root);

struct InstanceProbe {
  bool running = false;
  std::optional<PortsFileFacts> ports;  // from the Ports file, while an instance runs
  platform::InstanceLock lock;          // held when nothing runs and the caller asked to keep it
  // Why the lock could not be had, when not because another process holds it.
  std::optional<platform::InstanceLockFailure> lock_failure;
};
// Whether an instance runs for `install_root`: its installation lock is held
// elsewhere, or (when the lock cannot be asked) the Ports file names another
// live process. With keep_lock the lock stays held (nothing may start
// meanwhile); otherwise it is released at once.
InstanceProbe probe_instance(const Path& install_root, bool keep_lock);

}  // namespace kv
