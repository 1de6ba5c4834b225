// The settings of where locks are kept: `locks` ("memory", or a Redis URL
// that several instances share) and `locks_prefix` (put before every Redis
// key, so that deployments may share one Redis).
#pragma once

#include "conf/reader.h"

namespace conf {

void ReadLocks(Reader& r, const toml::node& v);
void ReadLocksPrefix(Reader& r, const toml::node& v);

}  // namespace conf
