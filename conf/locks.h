// Where locks are kept and what the lock manager grants. Either
//
//   locks = "redis://127.0.0.1:6379/0"   # or "memory" (the default)
//   locks_prefix = "tolmfsd:"
//
// or a table, which can also bound the locks granted:
//
//   [locks]
//   store = "redis://127.0.0.1:6379/0"
//   prefix = "tolmfsd:"
//   max_timeout = 3600
#pragma once

#include "conf/reader.h"

namespace conf {

// `locks`: the store as a string, or the [locks] table.
void ReadLocks(Reader& r, const toml::node& v);
// `locks_prefix`.
void ReadLocksPrefix(Reader& r, const toml::node& v);

}  // namespace conf
