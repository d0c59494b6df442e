// One start's Installation for an Install root made by a test: its settings
// as they are on disk (a password generated and stored when missing) and its
// tools.
#pragma once

#include "foundation/installation.h"

namespace kv::test {

inline Installation installation_of(const Path& root) {
  auto settings = load_install_settings(root);
  return make_installation(root, settings ? std::move(*settings) : InstallSettings{});
}

}  // namespace kv::test
