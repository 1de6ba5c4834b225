#include "conf/locks.h"

#include <toml++/toml.h>

#include "platform/redis/address.h"

namespace conf {

namespace {

void readStore(Reader& r, const toml::node& v, std::string_view name) {
  std::string store;
  if (!r.String(v, name, &store)) return;
  redis::Address address;
  std::string why;
  if (store != kMemoryLocks && !redis::ParseAddress(store, &address, &why))
    return r.Fail(v, std::string(name) + " \"" + store + "\": " + why +
                         " (use \"memory\", \"redis://127.0.0.1:6379/0\" or "
                         "\"redis+unix:///run/redis/redis.sock\")");
  r.config().locks.store = std::move(store);
  r.config().locks.where = Reader::WhereOf(v);
}

void readPrefix(Reader& r, const toml::node& v, std::string_view name) {
  std::string prefix;
  if (!r.String(v, name, &prefix)) return;
  if (prefix.empty()) return r.Fail(v, std::string(name) + ": must not be empty");
  r.config().locks.prefix = std::move(prefix);
}

}  // namespace

void ReadLocks(Reader& r, const toml::node& v) {
  if (v.is_string()) return readStore(r, v, "locks");
  if (!v.is_table()) {
    r.wrongType(v, "locks", "a string or a table");
    return;
  }
  static const Reader::Keys kKeys = {
      {"store", [](Reader& r, const toml::node& v) { readStore(r, v, "locks.store"); }},
      {"prefix", [](Reader& r, const toml::node& v) { readPrefix(r, v, "locks.prefix"); }},
      {"max_timeout",
       [](Reader& r, const toml::node& v) {
         // RFC 4918 durations are 32-bit: the longest a client can ask for.
         int64_t seconds;
         if (r.Int(v, "locks.max_timeout", 1, 4294967295, &seconds))
           r.config().locks.maxTimeout = uint64_t(seconds);
       }},
  };
  r.Each(*v.as_table(), "locks.", kKeys);
}

void ReadLocksPrefix(Reader& r, const toml::node& v) {
  readPrefix(r, v, "locks_prefix");
}

}  // namespace conf
