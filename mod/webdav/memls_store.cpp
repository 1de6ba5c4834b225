/*
 * Keeps the map of locks by root in step with its side indexes (token, UUID, expiry and infinite
 * roots), and answers the coverage and conflict questions behind the public operations. A new lock
 * enters through insert and leaves through erase, while hold and unhold only move it out of and
 * back into the expiry index. Both purge and compact may call rebuild, which copies the surviving
 * locks into a new store and drops the old one, so earlier iterators must not be used afterwards.
 * State's functions take no mutex themselves: the caller holds it.
 */
#include "mod/webdav/memls_store.h"

#include <algorithm>
#include <charconv>

namespace webdav {

namespace memstore {

bool parseToken(std::string_view s, uint64_t* v) {
  // A leading zero is refused so that each number has a single spelling: "7" and "0" pass, "07"
  // does not.
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // The digits may still exceed 64 bits; from_chars then reports an error and the token is
  // refused.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace memstore

namespace {

using memstore::Lock;
using memstore::Roots;
using memstore::Store;

bool covers(std::string_view root, const Lock& lock, std::string_view name) {
  if (name == root) return true;
  if (lock.depth != LockDepth::Infinity) return false;
  if (root == "/") return true;
  // The separator check keeps "/a" from covering "/ab", while "/a/b" is covered.
  return name.size() > root.size() && name.starts_with(root) && name[root.size()] == '/';
}

}  // namespace

void MemLS::State::purge(platform::Time now) {
  auto& byExpiry = store->byExpiry;
  size_t ended = 0;
  for (auto it = byExpiry.begin(); it != byExpiry.end() && it->first <= now; ++it) ++ended;
  if (ended == 0) return;
  // Half or more ended: the rest move to a fresh store, which costs less
  // than erasing the ended ones one by one, and their memory goes with
  // the old store at once.
  const size_t n = store->roots.size();
  // With 10000 locks of which 5000 have ended, 5000 * 2 >= 10000 chooses the rebuild, provided n
  // reaches kCompactFrom.
  if (n >= memstore::kCompactFrom && ended * 2 >= n) return rebuild(now);
  while (!byExpiry.empty() && byExpiry.begin()->first <= now) {
    erase(store->byToken.at(byExpiry.begin()->second));
  }
}

// Without endedBy every lock is kept. With it, the locks skipped are those purge counted: held
// ones stay even when past their expiry.
void MemLS::State::rebuild(std::optional<platform::Time> endedBy) {
  auto fresh = std::make_unique<Store>(&memory);
  size_t clients = 0;
  for (auto& [root, lock] : store->roots) {
    if (endedBy && lock.duration && !lock.held && lock.expiry <= *endedBy) continue;
    // Built in place: assigning a string of another resource would copy
    // it into the string's own.
    Lock copy{lock.depth,
              lock.duration,
              std::pmr::string(lock.owner, &fresh->pool),
              lock.token,
              lock.expiry,
              lock.held,
              lock.temporary,
              std::pmr::string(lock.user, &fresh->pool),
              std::pmr::string(lock.uuid, &fresh->pool)};
    if (!copy.temporary) ++clients;
    index(*fresh,
          fresh->roots.emplace_hint(fresh->roots.end(), std::string_view(root), std::move(copy)));
  }
  // The old store is replaced only once the new one is complete, so an allocation that throws
  // midway leaves the old one in use.
  store = std::move(fresh);
  clientLocks = clients;
  peak = store->roots.size();
}

void MemLS::State::compact() {
  if (sparse(store->roots.size())) rebuild(std::nullopt);
}

void MemLS::State::index(Store& st, Roots::iterator it) {
  const Lock& lock = it->second;
  st.byToken.emplace(lock.token, it);
  if (!lock.uuid.empty()) st.byUuid.emplace(lock.uuid, lock.token);
  if (lock.duration && !lock.held) st.byExpiry.emplace(lock.expiry, lock.token);
  if (lock.depth == LockDepth::Infinity) st.infinityRoots.insert(it->first);
}

Roots::iterator MemLS::State::insert(Roots::iterator hint, std::string_view root, Lock lock) {
  auto it = store->roots.emplace_hint(hint, root, std::move(lock));
  index(*store, it);
  if (!it->second.temporary) ++clientLocks;
  peak = std::max(peak, store->roots.size());
  return it;
}

bool MemLS::State::conflicts(std::string_view root, LockDepth depth, Roots::iterator* pos) {
  Roots& roots = store->roots;
  // 1: the same root. The search also finds the insertion point, so a
  // lock that is admitted costs one walk of the tree, not two.
  *pos = roots.lower_bound(root);
  if (*pos != roots.end() && (*pos)->first == root) return true;
  // 2: depth infinity over any root below.
  if (depth == LockDepth::Infinity) {
    // Appending "/" to the root "/" would give "//", which no normalised root begins with, so this
    // case is tested apart: any lock at all conflicts.
    if (root == "/") {
      if (!roots.empty()) return true;
    } else {
      const std::string below = std::string(root) + "/";
      auto it = roots.lower_bound(std::string_view(below));
      if (it != roots.end() && it->first.starts_with(below)) return true;
    }
  }
  // 3: a depth-infinity lock on a proper ancestor, nearest first, up to
  // "/". Only depth-infinity roots can refuse, so only they are looked up.
  if (store->infinityRoots.empty()) return false;
  // For "/a/b/c" the lookups are "/a/b", "/a" and "/"; end is then 0 and the loop stops. The root
  // "/" has no ancestor and skips the loop.
  for (size_t end = root.size(); end > 1;) {
    end = root.rfind('/', end - 1);
    if (store->infinityRoots.contains(end == 0 ? root.substr(0, 1) : root.substr(0, end)))
      return true;
  }
  return false;
}

void MemLS::State::erase(Roots::iterator it) {
  const Lock& lock = it->second;
  if (lock.duration && !lock.held) store->byExpiry.erase({lock.expiry, lock.token});
  if (lock.depth == LockDepth::Infinity) store->infinityRoots.erase(it->first);
  if (!lock.temporary) --clientLocks;
  if (!lock.uuid.empty()) store->byUuid.erase(lock.uuid);
  store->byToken.erase(lock.token);
  // The map entry goes last, because lock refers into it and its fields are the keys for the other
  // indexes.
  store->roots.erase(it);
}

Roots::iterator MemLS::State::covering(std::string_view name) {
  Roots& roots = store->roots;
  auto it = roots.find(name);
  // A lock on the name itself wins whatever its depth; failing that, only an infinite root could
  // cover it.
  if (it != roots.end() || store->infinityRoots.empty()) return it;
  for (size_t end = name.size(); end > 1;) {
    end = name.rfind('/', end - 1);
    const std::string_view ancestor = end == 0 ? name.substr(0, 1) : name.substr(0, end);
    if (store->infinityRoots.contains(ancestor)) return roots.find(ancestor);
  }
  return roots.end();
}

Roots::iterator MemLS::State::find(std::string_view token) {
  uint64_t n;
  if (!number(token, &n)) return store->roots.end();
  auto t = store->byToken.find(n);
  return t == store->byToken.end() ? store->roots.end() : t->second;
}

bool MemLS::State::number(std::string_view token, uint64_t* n) {
  if (form == TokenForm::Counter) return memstore::parseToken(token, n);
  auto u = store->byUuid.find(token);
  if (u == store->byUuid.end()) return false;
  *n = u->second;
  return true;
}

Roots::iterator MemLS::State::confirming(std::string_view name,
                                         std::span<const std::string> tokens) {
  for (const std::string& token : tokens) {
    auto it = find(token);
    // A held lock confirms nothing, so two requests naming the same token cannot both proceed on
    // it at once.
    if (it != store->roots.end() && !it->second.held && covers(it->first, it->second, name))
      return it;
  }
  return store->roots.end();
}

void MemLS::State::hold(Lock& lock) {
  lock.held = true;
  // Out of the expiry index, the lock cannot be purged while a request relies on it. Its expiry
  // stays stored for unhold.
  if (lock.duration) store->byExpiry.erase({lock.expiry, lock.token});
}

void MemLS::State::unhold(Lock& lock) {
  lock.held = false;
  // If the expiry passed while the lock was held, the next purge finds it here and ends it.
  if (lock.duration) store->byExpiry.emplace(lock.expiry, lock.token);
}

}  // namespace webdav
