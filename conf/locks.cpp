#include "conf/locks.h"

#include <toml++/toml.h>

#include "platform/redis/address.h"

namespace conf {

void ReadLocks(Reader& r, const toml::node& v) {
  std::string store;
  if (!r.String(v, "locks", &store)) return;
  redis::Address address;
  std::string why;
  if (store != kMemoryLocks && !redis::ParseAddress(store, &address, &why))
    return r.Fail(v, "locks \"" + store + "\": " + why +
                         " (use \"memory\", \"redis://127.0.0.1:6379/0\" or "
                         "\"redis+unix:///run/redis/redis.sock\")");
  r.config().locks.store = std::move(store);
  r.config().locks.where = Reader::WhereOf(v);
}

void ReadLocksPrefix(Reader& r, const toml::node& v) {
  std::string prefix;
  if (!r.String(v, "locks_prefix", &prefix)) return;
  if (prefix.empty()) return r.Fail(v, "locks_prefix: must not be empty");
  r.config().locks.prefix = std::move(prefix);
}

}  // namespace conf
