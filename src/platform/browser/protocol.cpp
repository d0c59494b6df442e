/*
 * Turns protocol values into NUL-terminated text and back. Outgoing commands pass through
 * frame_command and dump; incoming bytes pass through MessageFramer::feed, whose finished messages
 * go to classify, which parses them and reads their members with the tolerant accessors. Only the
 * framer keeps state between calls. The accessors answer a missing or mistyped member with an
 * empty value, so a malformed message is sorted out without exceptions.
 */
#include "platform/browser/protocol.h"

namespace kv::platform::webview::browser {

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<Json> parse(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The result points into `object`, so it must not outlive that value; an array or scalar gives
// nullptr.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_at(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

std::optional<std::int64_t> int_at(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  // A number written as 7.0 parses as floating point and gives nullopt here, while number_at
  // accepts both forms.
  if (!m || !m->is_number_integer()) return std::nullopt;
  return m->get<std::int64_t>();
}

std::optional<double> number_at(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

bool bool_at(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m && m->is_boolean() && m->get<bool>();
}

std::string base64(std::string_view bytes) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  // One or two bytes remain: missing bits count as zero and "=" fills the group to four. "M"
  // (0x4D) gives v = 0x4D0000, so the indexes are 19 and 16 and the text is "TQ==".
  if (left > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16);
    if (left == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += left == 2 ? table[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<void, MessageFramer::Error> MessageFramer::feed(std::string_view bytes, std::vector<std::string>& out) {
  for (;;) {
    const std::size_t nul = bytes.find('\0');
    const std::size_t take = nul == std::string_view::npos ? bytes.size() : nul;
    // Checked before appending, so the held text stays within max_; a message of exactly max_
    // bytes passes. Messages completed earlier in this call remain in `out`.
    if (partial_.size() + take > max_) {
      partial_.clear();
      return std::unexpected(Error::message_too_long);
    }
    partial_.append(bytes.substr(0, take));
    if (nul == std::string_view::npos) return {};
    out.push_back(std::move(partial_));
    // A moved-from string has unspecified content, so it is emptied before the next message
    // starts.
    partial_.clear();
    bytes.remove_prefix(nul + 1);
  }
}

std::string frame_command(std::int64_t id, std::string_view method, const Json& params,
                          std::string_view session_id) {
  Json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  std::string text = dump(message);
  text.push_back('\0');
  return text;
}

Incoming classify(std::string_view text) {
  Incoming in;
  auto parsed = parse(text);
  if (!parsed || !parsed->is_object()) return in;
  const Json& m = *parsed;
  in.session_id = string_at(m, "sessionId");
  // An id decides for a reply even when a method is present. An id that is no integer, or one
  // without result or error, leaves the kind invalid.
  if (member(m, "id")) {
    auto id = int_at(m, "id");
    if (!id) return in;
    in.id = *id;
    if (const Json* r = member(m, "result")) {
      in.kind = Incoming::Kind::reply;
      in.ok = true;
      in.result = *r;
    } else if (const Json* e = member(m, "error")) {
      in.kind = Incoming::Kind::reply;
      in.ok = false;
      in.error = string_at(*e, "message");
      if (in.error.empty()) in.error = dump(*e);
      // The code follows the text: message "x" with code -32000 becomes "x (-32000)".
      if (auto code = int_at(*e, "code")) in.error += " (" + std::to_string(*code) + ")";
    }
    return in;
  }
  in.method = string_at(m, "method");
  if (in.method.empty()) return in;
  in.kind = Incoming::Kind::event;
  const Json* p = member(m, "params");
  in.params = p && p->is_object() ? *p : Json::object();
  return in;
}

}  // namespace kv::platform::webview::browser
