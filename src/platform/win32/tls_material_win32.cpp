// The Windows build has no certificate library yet (no OpenSSL in the cross
// toolchain): a main till there cannot pair a standby.
#include "platform/tls_material.h"

namespace kv::platform {

namespace {
constexpr const char* kUnavailable = "certificates cannot be made by this build of Kestavion for Windows";
}

bool tls_material_available() { return false; }

std::expected<TlsIdentity, std::string> make_certificate_authority(std::string_view, int) {
  return std::unexpected(std::string(kUnavailable));
}
std::expected<TlsIdentity, std::string> make_server_certificate(const TlsIdentity&, std::string_view, std::string_view,
                                                                int) {
  return std::unexpected(std::string(kUnavailable));
}
std::expected<std::string, std::string> sign_with_key(std::string_view, std::string_view) {
  return std::unexpected(std::string(kUnavailable));
}
bool signature_matches(std::string_view, std::string_view, std::string_view) { return false; }
std::optional<CertificateFacts> certificate_facts(std::string_view) { return std::nullopt; }
bool certificate_issued_by(std::string_view, std::string_view) { return false; }
bool key_matches_certificate(std::string_view, std::string_view) { return false; }

}  // namespace kv::platform
