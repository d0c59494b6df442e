// Schema initialisation of the database ospos from the scripts in data/.
#pragma once

#include <chrono>
#include <cstdint>

#include "foundation/installation.h"

namespace kv {

struct SchemaOptions {
  std::chrono::milliseconds retry_pause{2000};  // between import attempts
};

// Runs data/m_init.dat when present; when ospos.ospos_people cannot be read,
// imports data/m_core.dat (then data/m_seed.dat) with up to three attempts.
// True when the database was initialised already or the import was verified.
bool init_database(const Installation& inst, std::uint16_t port, const SchemaOptions& options = {});

}  // namespace kv
