#include "foundation/install_layout.h"
#include "foundation/server_log.h"

int main() {
  const kv::Path root = kv::resolve_install_root();
  kv::append_server_log(root, "Kestavion Server starting");
  return 0;
}
