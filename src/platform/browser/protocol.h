// The DevTools protocol as it travels on the browser's pipe: JSON messages,
// each ended by one NUL byte, in both directions.
//
//   to the browser:   {"id":7,"method":"Page.navigate","params":{...},"sessionId":"S"}\0
//   from the browser: {"id":7,"result":{...},"sessionId":"S"}\0       a reply
//                     {"id":7,"error":{"code":-32000,"message":"..."}}\0
//                     {"method":"Page.loadEventFired","params":{...}}\0   an event
//
// "sessionId" is absent for the browser itself and names an attached target
// otherwise. Pure code: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::platform::webview::browser {

using Json = nlohmann::json;

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of an
// exception.
std::string dump(const Json& value);
// Parses without exceptions: nullopt for anything that is not one JSON value.
std::optional<Json> parse(std::string_view text);

// Members read without exceptions: empty / nullopt when the member is
// missing or of another type.
std::string string_at(const Json& object, std::string_view key);
std::optional<std::int64_t> int_at(const Json& object, std::string_view key);
std::optional<double> number_at(const Json& object, std::string_view key);
bool bool_at(const Json& object, std::string_view key);  // false unless true
const Json* member(const Json& object, std::string_view key);

// Standard base64 with padding (the protocol's binary fields).
std::string base64(std::string_view bytes);

// Cuts the byte stream into messages at NUL bytes, whatever sizes the reads
// come in.
class MessageFramer {
 public:
  explicit MessageFramer(std::size_t max_message = 256u * 1024u * 1024u) : max_(max_message) {}
  // Appends `bytes`; every message completed by them goes to `out`. Fails,
  // keeping nothing, when a message grows beyond the limit.
  enum class Error { message_too_long };
  std::expected<void, Error> feed(std::string_view bytes, std::vector<std::string>& out);
  // Bytes of an unfinished message are held.
  bool mid_message() const { return !partial_.empty(); }
  std::size_t held() const { return partial_.size(); }

 private:
  std::size_t max_;
  std::string partial_;
};

// One command, framed for the pipe.
std::string frame_command(std::int64_t id, std::string_view method, const Json& params,
                          std::string_view session_id);

struct Incoming {
  enum class Kind { reply, event, invalid };
  Kind kind = Kind::invalid;
  std::int64_t id = 0;  // reply
  bool ok = false;      // reply: result (true) or error (false)
  Json result;          // reply: the result object
  std::string error;    // reply: the error's message (and code)
  std::string method;   // event
  Json params;          // event
  std::string session_id;
};
// What one message from the browser is.
Incoming classify(std::string_view text);

}  // namespace kv::platform::webview::browser
