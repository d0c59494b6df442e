/*
 * Keeps folders and files to the effective user alone, and looks up owners, modes and user names.
 * make_private_dir and narrow_to_owner open the path once, then check and change it through that
 * descriptor, so that both steps concern the same object. Failures there come back as text, while
 * entry_facts and home_from_user_database answer with an empty optional.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/posix_util.h"
#include "platform/private_dir.h"

namespace kv::platform {

using posix::errno_text;

std::uint32_t effective_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

bool has_owner_and_mode() { return true; }

std::expected<PrivateDirOutcome, std::string> make_private_dir(const std::filesystem::path& dir) {
  PrivateDirOutcome out;
  if (::mkdir(dir.c_str(), 0700) == 0)
    out.created = true;
  else if (errno != EEXIST)
    return std::unexpected(errno_text("mkdir", errno));
  // Examine what is there now through a descriptor, so that a link swapped in
  // between the checks cannot redirect the permission change.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("open", errno));
  struct stat st {};
  // Starts as success; a failed check below replaces it, so that every outcome passes the one
  // close at the end.
  std::expected<PrivateDirOutcome, std::string> result = out;
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(errno_text("fstat", errno));
  } else if (!S_ISDIR(st.st_mode)) {
    result = std::unexpected(std::string("not a directory"));
  } else if (st.st_uid != ::geteuid()) {
    result = std::unexpected(std::string("owned by another user"));
  } else if ((st.st_mode & 077) != 0) {
    // Reached only when group or others have some access: 0755 becomes 0700 and narrowed_from
    // reports 0755, while 0500 is left as it is.
    if (::fchmod(fd, 0700) != 0)
      result = std::unexpected(errno_text("fchmod", errno));
    else
      result->narrowed_from = static_cast<unsigned>(st.st_mode & 07777);
  }
  ::close(fd);
  return result;
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  auto r = make_private_dir(dir);
  if (!r) return std::unexpected(r.error());
  return {};
}

// An empty optional means that nothing was changed; a value is the mode from before the change.
std::expected<std::optional<unsigned>, std::string> narrow_to_owner(const std::filesystem::path& p) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return std::optional<unsigned>{};  // a link: not ours to change
    return std::unexpected(errno_text("open", errno));
  }
  struct stat st {};
  std::expected<std::optional<unsigned>, std::string> result = std::optional<unsigned>{};
  if (::fstat(fd, &st) != 0) {
    result = std::unexpected(errno_text("fstat", errno));
  } else if (st.st_uid != ::geteuid()) {
    result = std::unexpected(std::string("owned by another user"));
  } else if ((st.st_mode & 077) != 0) {
    // The mask drops only the bits of group and others, so 0644 becomes 0600 and the owner gains
    // nothing; the result then carries 0644.
    if (::fchmod(fd, st.st_mode & 07700) != 0)
      result = std::unexpected(errno_text("fchmod", errno));
    else
      result = std::optional<unsigned>(static_cast<unsigned>(st.st_mode & 07777));
  }
  ::close(fd);
  return result;
}

std::expected<std::filesystem::path, std::string> make_unique_private_dir(const std::filesystem::path& parent,
                                                                          std::string_view prefix) {
  std::string templ = (parent / std::string(prefix)).string() + "XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a writable copy that ends in NUL.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp creates the folder itself (0700) and never takes an existing one.
  if (::mkdtemp(buf.data()) == nullptr) return std::unexpected(errno_text("mkdtemp", errno));
  return std::filesystem::path(buf.data());
}

// The umask belongs to the whole process, so this affects files created by every thread.
void create_owner_only_from_now_on() { ::umask(077); }

std::optional<EntryFacts> entry_facts(const std::filesystem::path& p) {
  struct stat st {};
  // lstat describes a link itself, so a link to a folder has link set and folder unset.
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  EntryFacts f;
  f.owner = static_cast<std::uint32_t>(st.st_uid);
  f.mode = static_cast<unsigned>(st.st_mode & 07777);
  f.folder = S_ISDIR(st.st_mode);
  f.link = S_ISLNK(st.st_mode);
  return f;
}

namespace {
// The strings in the returned entry point into buf, which must stay alive and unchanged while they
// are used.
std::optional<struct passwd> password_entry(std::uint32_t uid, std::vector<char>& buf) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no size; 16384 bytes then serve.
  buf.resize(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // An unknown uid is no error to getpwuid_r: it returns 0 and leaves found null, hence both
  // tests.
  if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return pw;
}
}  // namespace

std::string user_name(std::uint32_t uid) {
  std::vector<char> buf;
  // A missing or empty name falls through to text such as "uid 1234".
  if (auto pw = password_entry(uid, buf); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
  return "uid " + std::to_string(uid);
}

std::optional<std::filesystem::path> home_from_user_database() {
  std::vector<char> buf;
  auto pw = password_entry(effective_user_id(), buf);
  // Only an absolute path counts; a relative one would depend on the current folder.
  if (!pw || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(pw->pw_dir);
}

}  // namespace kv::platform
