// Writing tar archives in the Windows build: libarchive is not part of the
// Windows toolchain here, and the program itself never writes one (only the
// packer tool and the tests of this machine do), so writing reports that it
// is missing. Reading is the portable reader's (appserver/tar_reader).
#include "platform/tar_write.h"

namespace kv::platform {

namespace {
constexpr const char* kMissing = "tar archives are not supported by this build";
}  // namespace

struct TarWriter::Impl {};

TarWriter::TarWriter() : impl_(std::make_unique<Impl>()) {}
TarWriter::~TarWriter() = default;
TarWriter::TarWriter(TarWriter&&) noexcept = default;
TarWriter& TarWriter::operator=(TarWriter&&) noexcept = default;
void TarWriter::set_mtime(std::int64_t) {}
std::expected<void, std::string> TarWriter::add_directory(std::string_view, unsigned) {
  return std::unexpected(std::string(kMissing));
}
std::expected<void, std::string> TarWriter::add_file(std::string_view, std::span<const std::uint8_t>, unsigned) {
  return std::unexpected(std::string(kMissing));
}
std::expected<void, std::string> TarWriter::add_file(std::string_view, std::string_view, unsigned) {
  return std::unexpected(std::string(kMissing));
}
std::expected<void, std::string> TarWriter::add_symlink(std::string_view, std::string_view) {
  return std::unexpected(std::string(kMissing));
}
std::expected<void, std::string> TarWriter::add_hardlink(std::string_view, std::string_view) {
  return std::unexpected(std::string(kMissing));
}
std::expected<void, std::string> TarWriter::add_char_device(std::string_view, unsigned, unsigned) {
  return std::unexpected(std::string(kMissing));
}
std::expected<void, std::string> TarWriter::add_fifo(std::string_view) { return std::unexpected(std::string(kMissing)); }
std::expected<std::vector<std::uint8_t>, std::string> TarWriter::finish() {
  return std::unexpected(std::string(kMissing));
}

std::expected<PackedTree, std::string> pack_directory(const std::filesystem::path&) {
  return std::unexpected(std::string(kMissing));
}

}  // namespace kv::platform
