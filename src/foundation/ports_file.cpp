#include "foundation/ports_file.h"

#include <filesystem>
#include <system_error>

#include "platform/process.h"
#include "platform/system.h"

namespace kv {

namespace {

// The whole number after `"name":` (blanks between allowed); nullopt when
// there is none or it does not fit 32 bits.
std::optional<std::uint32_t> json_number(std::string_view text, std::string_view name) {
  // The quotes and the colon belong to the search text, so "pid" cannot match inside a longer
  // name. A blank before the colon would make the member unfindable.
  const std::string key = "\"" + std::string(name) + "\":";
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + key.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Stops at the twelfth digit, long before 64 bits could overflow. Shorter numbers that are too
    // large, such as 4294967296, are caught by the check after the loop.
    if (digits > 10) return std::nullopt;
  }
  if (digits == 0 || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

bool is_port(std::uint32_t v) { return v != 0 && v <= 65535; }

std::string address_of_port(std::uint32_t php_port) { return "http://127.0.0.1:" + std::to_string(php_port); }

}  // namespace

std::string ports_file_text(std::uint16_t php_port, std::uint16_t db_port, std::uint32_t pid) {
  return "{\n  \"php_port\": " + std::to_string(php_port) + ",\n  \"db_port\": " + std::to_string(db_port) +
         ",\n  \"pid\": " + std::to_string(pid) + "\n}\n";
}

std::optional<PortsFileFacts> parse_ports_file(std::string_view text) {
  auto php = json_number(text, "php_port"), db = json_number(text, "db_port"), pid = json_number(text, "pid");
  // A standby serves no application of its own: its PHP port is 0.
  if (!php || !db || !pid || (*php != 0 && !is_port(*php)) || !is_port(*db)) return std::nullopt;
  return PortsFileFacts{static_cast<std::uint16_t>(*php), static_cast<std::uint16_t>(*db), *pid};
}

std::string address_of(const PortsFileFacts& ports) { return address_of_port(ports.php_port); }

std::optional<std::string> address_from_ports_file(std::string_view text) {
  // Needs php_port alone, so the address can still be had from text whose other members are
  // missing or bad.
  const auto php = json_number(text, "php_port");
  if (!php || !is_port(*php)) return std::nullopt;
  return address_of_port(*php);
}

void write_ports_file(const Path& root, std::uint16_t php_port, std::uint16_t db_port) {
  (void)platform::write_file(layout::ports_file(root), ports_file_text(php_port, db_port, platform::current_pid()));
}

void remove_ports_file(const Path& root) {
  std::error_code ec;
  std::filesystem::remove(layout::ports_file(root), ec);
}

std::optional<std::string> read_ports_file(const Path& root) {
  auto text = platform::read_file(layout::ports_file(root));
  if (!text) return std::nullopt;
  return std::move(*text);
}

Path installation_lock_file(const Path& root) { return layout::tmp_dir(root) / "kestavion.lock"; }

std::expected<platform::InstanceLock, platform::InstanceLockFailure> take_installation_lock(const Path& root) {
  std::error_code ec;
  // The lock file lives in tmp/, which a new root may lack. A failure here is not reported by
  // itself; the lock attempt that follows gives the result.
  std::filesystem::create_directories(layout::tmp_dir(root), ec);
  return platform::try_acquire_instance_lock(installation_lock_file(root));
}

InstanceProbe probe_instance(const Path& root, bool keep_lock) {
  InstanceProbe p;
  if (auto text = read_ports_file(root)) p.ports = parse_ports_file(*text);
  auto lock = take_installation_lock(root);
  if (lock) {
    // If not moved out, the lock ends with this function, and another process may take the
    // installation as soon as the probe returns.
    if (keep_lock) p.lock = std::move(*lock);
  } else if (lock.error().kind == platform::InstanceLockError::held_elsewhere) {
    // The ports may be empty here, because an owner holds the lock before it has written its Ports
    // file. Callers must not take running as a promise of an address.
    p.running = true;
  } else {
    // No lock to ask: the Ports file's process decides.
    p.lock_failure = std::move(lock.error());
    // The process's own id is excluded: a stale file may carry a number that the system has since
    // given to this process, which would then see itself as another instance.
    p.running = p.ports && p.ports->pid != platform::current_pid() && platform::pid_alive(p.ports->pid);
  }
  // A Ports file left by an instance that has ended says nothing.
  if (!p.running) p.ports.reset();
  return p;
}

}  // namespace kv
