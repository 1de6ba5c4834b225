// MemLS::State: what the in-memory lock manager holds, the locks and their
// indexes in a Store with memory of its own, and the steps its operations
// are made of (purge, conflict check, covering lock, holds). memls.cpp and
// memls_confirm.cpp make the operations of them.
//
// Thread safety: every member is used under mu, except clientLocks, which
// discovery reads without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "mod/webdav/mappedresource.h"
#include "mod/webdav/memls.h"

namespace webdav {

namespace memstore {

struct Lock {
  LockDepth depth = LockDepth::Infinity;
  LockDuration duration;
  std::pmr::string owner;
  uint64_t token = 0;
  platform::Time expiry{};  // meaningful only with a duration
  bool held = false;
  bool temporary = false;  // made by Confirm for one request
  std::pmr::string user;   // who took it
  std::pmr::string uuid;   // the token clients see, with TokenForm::Uuid
};

using Roots = std::pmr::map<std::pmr::string, Lock, std::less<>>;

// Every lock and its indexes, all in memory of the store's own.
struct Store {
  explicit Store(std::pmr::memory_resource* upstream)
      : pool(upstream),
        roots(&pool),
        byToken(&pool),
        byUuid(&pool),
        infinityRoots(&pool),
        byExpiry(&pool) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::pmr::unsynchronized_pool_resource pool;  // first: the last to go
  Roots roots;
  std::pmr::unordered_map<uint64_t, Roots::iterator> byToken;
  // With TokenForm::Uuid: the number of the lock each UUID names.
  std::pmr::unordered_map<std::string_view, uint64_t> byUuid;
  // The roots of the depth-infinity locks, as views of their keys in roots.
  std::pmr::unordered_set<std::string_view> infinityRoots;
  // Locks with a duration that are not held, earliest expiry first.
  std::pmr::set<std::pair<platform::Time, uint64_t>> byExpiry;
};

// A store of this many locks or more is made afresh when it holds no more
// than a quarter of the most it held (so that its memory follows the number
// of locks down, at a cost of one copy per three locks ended), or when half
// of it ends at once.
constexpr size_t kCompactFrom = 4096;

// A token as the number it was issued as. Only the canonical decimal form
// names a lock: "007" or "+7" is no token of ours.
bool parseToken(std::string_view s, uint64_t* v);

}  // namespace memstore

struct MemLS::State {
  using Lock = memstore::Lock;
  using Roots = memstore::Roots;
  using Store = memstore::Store;

  std::mutex mu;
  Clock clock;
  LockLimits limits;
  TokenForm form = TokenForm::Counter;
  uint64_t counter = 0;
  // Locks in the store that are not temporary. Changed under mu; read
  // without it by discovery, which has nothing to report while it is 0.
  std::atomic<size_t> clientLocks{0};
  MappedResource memory;
  std::unique_ptr<Store> store = std::make_unique<Store>(&memory);
  size_t peak = 0;  // the most locks the store has held

  Roots& roots() { return store->roots; }

  // REQUIRES: mu held, and no iterator into the store kept. Ends every
  // unheld lock whose expiry time has come, then lets memory go that no
  // lock needs any more.
  void purge(platform::Time now);

  // Whether a store of n locks holds so few of the most it held that its
  // memory had better be made afresh.
  bool sparse(size_t n) const { return peak >= memstore::kCompactFrom && n * 4 <= peak; }

  // REQUIRES: mu held, and no iterator into the store kept. Moves the
  // locks to a fresh store, less those ended by endedBy.
  void rebuild(std::optional<platform::Time> endedBy);

  // REQUIRES: mu held, and no iterator into the store kept.
  void compact();

  // REQUIRES: mu held. Adds a lock just placed in roots to the other indexes.
  static void index(Store& st, Roots::iterator it);

  // REQUIRES: mu held. Places a new lock in every index.
  Roots::iterator insert(Roots::iterator hint, std::string_view root, Lock lock);

  // REQUIRES: mu held. Whether a new lock on root would conflict; if not,
  // *pos is where root goes in roots (the hint for its insertion).
  bool conflicts(std::string_view root, LockDepth depth, Roots::iterator* pos);

  // REQUIRES: mu held. Removes the lock from every index.
  void erase(Roots::iterator it);

  // REQUIRES: mu held. The one lock that covers name (locks never overlap),
  // or roots().end().
  Roots::iterator covering(std::string_view name);

  // REQUIRES: mu held. The lock that token names, or roots().end().
  Roots::iterator find(std::string_view token);

  // REQUIRES: mu held. The number of the lock a token names, if it can
  // name one.
  bool number(std::string_view token, uint64_t* n);

  // REQUIRES: mu held. The first of tokens whose lock is unheld and covers
  // name, or roots().end().
  Roots::iterator confirming(std::string_view name, std::span<const std::string> tokens);

  // REQUIRES: mu held.
  void hold(Lock& lock);

  // REQUIRES: mu held. The lock's expiry counts again; if it has passed,
  // the next operation's purge ends the lock.
  void unhold(Lock& lock);
};

}  // namespace webdav
