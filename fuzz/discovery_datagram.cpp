// The Discovery datagram built around a computer name, which comes from the
// environment (COMPUTERNAME or the host name): any bytes.
#include <nlohmann/json.hpp>

#include <string>

#include "discovery/datagram.h"
#include "foundation/text_util.h"
#include "fuzz_util.h"
#include "platform/net.h"

using namespace kv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r(data, size);
  Announcement a;
  a.port = r.take<std::uint16_t>();
  const std::string host = platform::format_ipv4(platform::Ipv4{r.take<std::uint32_t>()});
  a.build = "1.1.0";
  a.id = "0123456789abcdef";
  a.name = std::string(r.rest());
  const std::string d = discovery_datagram(a, host);

  // The name member reads back as the name: its escapes undone, it ends at
  // the first quote that is not escaped.
  const std::string_view head = R"({"kvsrv":1,"name":")";
  KVF_CHECK(d.starts_with(head));
  std::string name;
  std::size_t i = head.size();
  for (; i < d.size() && d[i] != '"'; ++i) {
    if (d[i] == '\\') {
      ++i;
      KVF_CHECK(i < d.size() && (d[i] == '\\' || d[i] == '"'));
    }
    name += d[i];
  }
  KVF_CHECK(name == a.name);
  const std::string tail = R"(","host":")" + host + R"(","port":)" + std::to_string(a.port) +
                           R"(,"build":"1.1.0","id":"0123456789abcdef"})";
  KVF_CHECK(d.substr(i) == tail);

  // For a name of valid UTF-8 without control characters it is JSON, with
  // the six members in their order.
  bool plain = is_valid_utf8(a.name);
  for (unsigned char c : a.name) plain = plain && c >= 0x20;
  if (plain) {
    const auto j = nlohmann::ordered_json::parse(d, nullptr, false);
    KVF_CHECK(!j.is_discarded());
    KVF_CHECK(j.size() == 6);
    KVF_CHECK(j.begin().key() == "kvsrv" && j["kvsrv"] == 1);
    KVF_CHECK(j["name"] == a.name && j["host"] == host && j["port"] == a.port);
  }
  return 0;
}
