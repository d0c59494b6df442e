/*
 * Builds the switches that make the browser speak its debugging protocol over pipes, naming the
 * two pipe ends, read before write, only under the handle_values convention.
 */
#include "platform/browser/os.h"

namespace kv::platform::webview::browser {

std::vector<std::string> pipe_switches(PipeConvention convention, std::intptr_t child_read,
                                       std::intptr_t child_write) {
  std::vector<std::string> out{"--remote-debugging-pipe"};
  if (convention == PipeConvention::handle_values) {
    out.push_back("--remote-debugging-io-pipes=" + std::to_string(child_read) + "," + std::to_string(child_write));
  }
  return out;
}

}  // namespace kv::platform::webview::browser
