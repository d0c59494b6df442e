// Pages served by the application under its own URI schemes, and the script
// message channels from pages back to it.
#include "platform/gtk/webview_core.h"

namespace kv::platform::webview::detail {

namespace {

// User data of one registered scheme. It keeps a position in options.schemes instead of a pointer
// to the entry, and on_scheme_request checks that position against the list on every request
// before using it.
struct SchemeLink {
  Core* core;
  std::size_t index;
};

void free_scheme_link(gpointer data) { delete static_cast<SchemeLink*>(data); }

// g_bytes_new copies the body, so the response may be a temporary, as the 404 below is. The byte
// count is given as the stream length, and the three unrefs at the end drop only the references
// made here.
void finish_with(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply, response.mime_type.c_str());
  if (!response.headers.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Each path finishes the request once, before returning: a 404 when the index is out of range or
// the scheme has no handler, otherwise whatever serve_scheme returns.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* link = static_cast<SchemeLink*>(data);
  Core& core = *link->core;
  if (link->index >= core.options.schemes.size() || !core.options.schemes[link->index].handler) {
    finish_with(request, SchemeResponse{404, "text/plain", "not found", {}});
    return;
  }
  SchemeRequest asked;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  asked.uri = uri ? uri : "";
  asked.path = path ? path : "";
  asked.method = method ? method : "GET";
  // A request may come without a view, or from one that belongs to no window record; window_label
  // then keeps its default.
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (WindowRecord* record = core.find_by_view(view)) asked.window_label = record->label;
  }
  finish_with(request, core.serve_scheme(core.options.schemes[link->index].name, asked));
}

// Holds the window by id, not by pointer: a message that arrives after its window has gone gets
// nullptr from find and is answered with an error.
struct ChannelLink {
  Core* core;
  std::uint64_t window_id;
  std::size_t index;
};

void free_channel_link(gpointer data, GClosure*) { delete static_cast<ChannelLink*>(data); }

// "scheme://host[:port]" of an address with a host, "null" otherwise.
std::string origin_of(const std::string& uri) {
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "null";
  std::string origin = "null";
  const char* host = g_uri_get_host(parsed);
  if (host && *host) {
    origin = std::string(g_uri_get_scheme(parsed)) + "://" + host;
    if (g_uri_get_port(parsed) > 0) origin += ":" + std::to_string(g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return origin;
}

// Returning TRUE tells WebKit that the message is handled here, so each path must first answer
// through reply, with a value or an error message.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* link = static_cast<ChannelLink*>(data);
  Core& core = *link->core;
  WindowRecord* record = core.find(link->window_id);
  if (!record || link->index >= core.options.script_channels.size()) {
    webkit_script_message_reply_return_error_message(reply, "the window is closing");
    return TRUE;
  }
  const ScriptChannel& channel = core.options.script_channels[link->index];
  ScriptMessage message;
  message.channel = channel.name;
  message.window_label = record->label;
  const char* uri = webkit_web_view_get_uri(record->view);
  message.page_url = uri ? uri : "";
  // WebKitGTK does not say which frame posted: the top page's origin stands in.
  message.frame_origin = origin_of(message.page_url);
  // JSON has no undefined, so that becomes "null", as does a value that cannot be serialised;
  // g_free accepts the nullptr left in these cases.
  char* json = (value && !jsc_value_is_undefined(value)) ? jsc_value_to_json(value, 0) : nullptr;
  message.body_json = json ? json : "null";
  g_free(json);

  // Runs the application's answer synchronously inside the signal handler; record is not used
  // after this call.
  const ScriptReply answer = core.answer_script(message);
  if (!answer) {
    webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
    return TRUE;
  }
  JSCContext* context = jsc_value_get_context(value);
  // An empty answer is not valid JSON, so it is sent as null. Both arms yield a temporary string,
  // which this reference keeps alive to the end of the function.
  const std::string& text = answer->empty() ? std::string("null") : *answer;
  JSCValue* result = jsc_value_new_from_json(context, text.c_str());
  // Text that does not parse, such as "{", raises an exception in the page's own context. It is
  // cleared so that it does not stay pending there, and the page gets an error reply instead.
  if (jsc_context_get_exception(context)) {
    jsc_context_clear_exception(context);
    if (result) g_object_unref(result);
    result = nullptr;
  }
  if (result) {
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  } else {
    webkit_script_message_reply_return_error_message(reply, "the reply is not valid JSON");
  }
  return TRUE;
}

}  // namespace

// Reads core.context directly, so web_context() must have set it before calling this. The index
// stored in each link relies on options.schemes keeping its order afterwards.
void register_schemes(Core& core) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.context);
  for (std::size_t i = 0; i < core.options.schemes.size(); ++i) {
    const UriScheme& scheme = core.options.schemes[i];
    webkit_web_context_register_uri_scheme(core.context, scheme.name.c_str(), on_scheme_request,
                                           new SchemeLink{&core, i}, free_scheme_link);
    if (scheme.secure) webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
    if (scheme.cors_enabled) {
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
    }
  }
}

void register_script_channels(Core& core, WindowRecord& record, WebKitUserContentManager* content) {
  for (std::size_t i = 0; i < core.options.script_channels.size(); ++i) {
    const std::string& name = core.options.script_channels[i].name;
    const std::string signal = "script-message-with-reply-received::" + name;
    // The signal detail limits the handler to one channel: for "log" it is
    // "script-message-with-reply-received::log". Connecting comes before registering so that no
    // message can arrive without a handler; the nullptr below selects the page's default script
    // world.
    g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_script_message),
                          new ChannelLink{&core, record.id, i}, free_channel_link, GConnectFlags{});
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
  }
}

}  // namespace kv::platform::webview::detail
