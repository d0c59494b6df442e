// The first frame on Windows: not drawn yet; the start goes on with the
// browser's window alone.
#include "platform/browser/first_frame.h"

namespace kv::platform::webview::browser {

std::expected<std::unique_ptr<FirstFrame>, std::string> show_first_frame(FirstFrameOptions) {
  return std::unexpected(std::string("no first frame on this system yet"));
}

}  // namespace kv::platform::webview::browser
