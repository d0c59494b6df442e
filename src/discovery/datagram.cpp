/*
 * Writes the announcement as one JSON object by plain appending, in a fixed field order, with the
 * name escaped by a helper.
 */
#include "discovery/datagram.h"

namespace kv {

std::string escape_discovery_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  for (char c : name) {
    // Example: the four characters a\"b come out as the six characters a\\\"b.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string discovery_datagram(const Announcement& a, std::string_view host) {
  std::string out;
  out.reserve(96 + a.name.size() + host.size() + a.build.size() + a.id.size());
  out += R"({"kvsrv":1,"name":")";
  out += escape_discovery_name(a.name);
  out += R"(","host":")";
  out += host;
  out += R"(","port":)";
  out += std::to_string(a.port);
  out += R"(,"build":")";
  out += a.build;
  out += R"(","id":")";
  out += a.id;
  out += R"("})";
  return out;
}

}  // namespace kv
