#include "mod/webdav/memls.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory_resource>
#include <mutex>
#include <new>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mod/webdav/lockroot.h"
#include "mod/webdav/locktoken.h"
#include "mod/webdav/mappedresource.h"

namespace webdav {

namespace {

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
bool parseToken(std::string_view s, uint64_t* v) {
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size();
}

bool covers(std::string_view root, const Lock& lock, std::string_view name) {
  if (name == root) return true;
  if (lock.depth != LockDepth::Infinity) return false;
  if (root == "/") return true;
  return name.size() > root.size() && name.starts_with(root) && name[root.size()] == '/';
}

// Whether root is path itself or lies below it.
bool atOrBelow(std::string_view root, std::string_view path) {
  if (path == "/" || root == path) return true;
  return root.size() > path.size() && root.starts_with(path) && root[path.size()] == '/';
}

bool contains(const std::vector<uint64_t>& v, uint64_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

struct MemLS::State {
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
  void purge(platform::Time now) {
    auto& byExpiry = store->byExpiry;
    size_t ended = 0;
    for (auto it = byExpiry.begin(); it != byExpiry.end() && it->first <= now; ++it) ++ended;
    if (ended == 0) return;
    // Half or more ended: the rest move to a fresh store, which costs less
    // than erasing the ended ones one by one, and their memory goes with
    // the old store at once.
    const size_t n = store->roots.size();
    if (n >= kCompactFrom && ended * 2 >= n) return rebuild(now);
    while (!byExpiry.empty() && byExpiry.begin()->first <= now) {
      erase(store->byToken.at(byExpiry.begin()->second));
    }
  }

  // Whether a store of n locks holds so few of the most it held that its
  // memory had better be made afresh.
  bool sparse(size_t n) const { return peak >= kCompactFrom && n * 4 <= peak; }

  // REQUIRES: mu held, and no iterator into the store kept. Moves the
  // locks to a fresh store, less those ended by endedBy.
  void rebuild(std::optional<platform::Time> endedBy) {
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
    store = std::move(fresh);
    clientLocks = clients;
    peak = store->roots.size();
  }

  // REQUIRES: mu held, and no iterator into the store kept.
  void compact() {
    if (sparse(store->roots.size())) rebuild(std::nullopt);
  }

  // REQUIRES: mu held. Adds a lock just placed in roots to the other indexes.
  static void index(Store& st, Roots::iterator it) {
    const Lock& lock = it->second;
    st.byToken.emplace(lock.token, it);
    if (!lock.uuid.empty()) st.byUuid.emplace(lock.uuid, lock.token);
    if (lock.duration && !lock.held) st.byExpiry.emplace(lock.expiry, lock.token);
    if (lock.depth == LockDepth::Infinity) st.infinityRoots.insert(it->first);
  }

  // REQUIRES: mu held. Places a new lock in every index.
  Roots::iterator insert(Roots::iterator hint, std::string_view root, Lock lock) {
    auto it = store->roots.emplace_hint(hint, root, std::move(lock));
    index(*store, it);
    if (!it->second.temporary) ++clientLocks;
    peak = std::max(peak, store->roots.size());
    return it;
  }

  // REQUIRES: mu held. Whether a new lock on root would conflict; if not,
  // *pos is where root goes in roots (the hint for its insertion).
  bool conflicts(std::string_view root, LockDepth depth, Roots::iterator* pos) {
    Roots& roots = store->roots;
    // 1: the same root. The search also finds the insertion point, so a
    // lock that is admitted costs one walk of the tree, not two.
    *pos = roots.lower_bound(root);
    if (*pos != roots.end() && (*pos)->first == root) return true;
    // 2: depth infinity over any root below.
    if (depth == LockDepth::Infinity) {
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
    for (size_t end = root.size(); end > 1;) {
      end = root.rfind('/', end - 1);
      if (store->infinityRoots.contains(end == 0 ? root.substr(0, 1) : root.substr(0, end)))
        return true;
    }
    return false;
  }

  // REQUIRES: mu held. Removes the lock from every index.
  void erase(Roots::iterator it) {
    const Lock& lock = it->second;
    if (lock.duration && !lock.held) store->byExpiry.erase({lock.expiry, lock.token});
    if (lock.depth == LockDepth::Infinity) store->infinityRoots.erase(it->first);
    if (!lock.temporary) --clientLocks;
    if (!lock.uuid.empty()) store->byUuid.erase(lock.uuid);
    store->byToken.erase(lock.token);
    store->roots.erase(it);
  }

  // REQUIRES: mu held. The one lock that covers name (locks never overlap),
  // or roots().end().
  Roots::iterator covering(std::string_view name) {
    Roots& roots = store->roots;
    auto it = roots.find(name);
    if (it != roots.end() || store->infinityRoots.empty()) return it;
    for (size_t end = name.size(); end > 1;) {
      end = name.rfind('/', end - 1);
      const std::string_view ancestor = end == 0 ? name.substr(0, 1) : name.substr(0, end);
      if (store->infinityRoots.contains(ancestor)) return roots.find(ancestor);
    }
    return roots.end();
  }

  // REQUIRES: mu held. The lock that token names, or roots().end().
  Roots::iterator find(std::string_view token) {
    uint64_t n;
    if (!number(token, &n)) return store->roots.end();
    auto t = store->byToken.find(n);
    return t == store->byToken.end() ? store->roots.end() : t->second;
  }

  // REQUIRES: mu held. The number of the lock a token names, if it can
  // name one.
  bool number(std::string_view token, uint64_t* n) {
    if (form == TokenForm::Counter) return parseToken(token, n);
    auto u = store->byUuid.find(token);
    if (u == store->byUuid.end()) return false;
    *n = u->second;
    return true;
  }

  // REQUIRES: mu held. The first of tokens whose lock is unheld and covers
  // name, or roots().end().
  Roots::iterator confirming(std::string_view name, std::span<const std::string> tokens) {
    for (const std::string& token : tokens) {
      auto it = find(token);
      if (it != store->roots.end() && !it->second.held && covers(it->first, it->second, name))
        return it;
    }
    return store->roots.end();
  }

  // REQUIRES: mu held.
  void hold(Lock& lock) {
    lock.held = true;
    if (lock.duration) store->byExpiry.erase({lock.expiry, lock.token});
  }

  // REQUIRES: mu held. The lock's expiry counts again; if it has passed,
  // the next operation's purge ends the lock.
  void unhold(Lock& lock) {
    lock.held = false;
    if (lock.duration) store->byExpiry.emplace(lock.expiry, lock.token);
  }
};

MemLS::MemLS(Clock clock, LockLimits limits, TokenForm form) : state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : Clock(platform::Now);
  state_->limits = limits;
  state_->form = form;
  const int64_t start = platform::UnixSeconds(state_->clock());
  state_->counter = start < 0 ? 0 : uint64_t(start);
}

MemLS::~MemLS() = default;

const LockLimits& MemLS::Limits() const {
  return state_->limits;
}

platform::Error MemLS::Create(const LockDetails& details, std::string* token) {
  State& s = *state_;
  if (details.owner.size() > s.limits.maxOwnerBytes) return platform::Error::Of(kOwnerTooLarge);
  std::string root = LockRootOf(details.root);
  // Drawn before the mutex is taken: it asks the system for random bytes.
  std::string uuid;
  if (s.form == TokenForm::Uuid && !NewUuidToken(&uuid))
    return platform::Error::New("webdav: no random bytes for a lock token");
  std::lock_guard<std::mutex> guard(s.mu);
  const platform::Time now = s.clock();
  s.purge(now);
  Roots::iterator pos;
  if (s.conflicts(root, details.depth, &pos)) return platform::Error::Of(kLocked);
  if (s.clientLocks >= s.limits.maxLocks) return platform::Error::Of(kTooManyLocks);

  Lock lock{details.depth,
            details.duration,
            std::pmr::string(details.owner, &s.store->pool),
            ++s.counter,
            {},
            false,
            false,
            std::pmr::string(details.user, &s.store->pool)};
  lock.uuid = std::pmr::string(uuid, &s.store->pool);
  if (lock.duration) lock.expiry = ExpiryAt(now, *lock.duration);
  s.insert(pos, root, std::move(lock));
  *token = uuid.empty() ? std::to_string(s.counter) : std::move(uuid);
  return {};
}

platform::Error MemLS::Refresh(std::string_view token, LockDuration duration,
                               LockDetails* details) {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.mu);
  const platform::Time now = s.clock();
  s.purge(now);
  auto it = s.find(token);
  if (it == s.roots().end()) return platform::Error::Of(kNoSuchLock);
  Lock& lock = it->second;
  if (lock.held) return platform::Error::Of(kLocked);

  if (lock.duration) s.store->byExpiry.erase({lock.expiry, lock.token});
  lock.duration = duration;
  if (lock.duration) {
    lock.expiry = ExpiryAt(now, *lock.duration);
    s.store->byExpiry.emplace(lock.expiry, lock.token);
  }
  details->root = it->first;
  details->depth = lock.depth;
  details->duration = lock.duration;
  details->owner = std::string(lock.owner);
  details->user = std::string(lock.user);
  return {};
}

bool MemLS::UserOf(std::string_view token, std::string* user) {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.mu);
  s.purge(s.clock());
  auto it = s.find(token);
  if (it == s.roots().end()) return false;
  *user = std::string(it->second.user);
  return true;
}

platform::Error MemLS::Unlock(std::string_view token) {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.mu);
  s.purge(s.clock());
  auto it = s.find(token);
  if (it == s.roots().end()) return platform::Error::Of(kNoSuchLock);
  if (it->second.held) return platform::Error::Of(kLocked);
  s.erase(it);
  s.compact();
  return {};
}

void MemLS::EndBelow(std::string_view path) {
  const std::string root = LockRootOf(path);
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.mu);
  // The root itself, then the names below it, which sort together after
  // root + "/" (a sibling such as root + "-x" sorts between the two).
  if (auto it = s.roots().find(std::string_view(root)); it != s.roots().end() && !it->second.held)
    s.erase(it);
  const std::string below = root == "/" ? root : root + "/";
  for (auto it = s.roots().lower_bound(std::string_view(below));
       it != s.roots().end() && it->first.starts_with(below);) {
    auto next = std::next(it);
    if (!it->second.held) s.erase(it);
    it = next;
  }
  s.compact();
}

platform::Error MemLS::Confirm(const Claim& claim, Hold* hold) {
  // Everything is normalised, and every numbered token read, before the
  // mutex; a UUID is looked up under it.
  struct List {
    std::optional<std::string> resource;
    const std::vector<std::string>* tokens;
  };
  std::vector<List> lists;
  std::vector<uint64_t> submitted;
  State& s = *state_;
  for (const TokenList& l : claim.lists) {
    std::optional<std::string> resource;
    if (l.resource) resource = LockRootOf(*l.resource);
    lists.push_back({std::move(resource), &l.tokens});
    for (const std::string& t : l.tokens) {
      uint64_t n;
      if (s.form == TokenForm::Counter && parseToken(t, &n)) submitted.push_back(n);
    }
  }
  std::optional<std::string> destination;
  if (claim.destination) destination = LockRootOf(*claim.destination);
  std::vector<Change> changes;
  for (const Change& c : claim.changes) changes.push_back({LockRootOf(c.path), c.members});

  std::vector<uint64_t> used;  // the locks this request will hold
  std::vector<std::pair<std::string, uint64_t>> temporaries;
  Hold made;
  {
    std::lock_guard<std::mutex> guard(s.mu);
    s.purge(s.clock());
    if (s.form == TokenForm::Uuid) {
      for (const List& l : lists)
        for (const std::string& t : *l.tokens) {
          uint64_t n;
          if (s.number(t, &n)) submitted.push_back(n);
        }
    }
    if (claim.hasIf) {
      bool confirmed = false;
      for (const List& l : lists) {
        const std::optional<std::string>& own = l.resource ? l.resource : destination;
        std::vector<uint64_t> found;
        if (own) {
          auto it = s.confirming(*own, *l.tokens);
          if (it == s.roots().end()) continue;
          found.push_back(it->second.token);
        }
        // A destination beside the list's own resource answers to the list
        // only when it is locked.
        if (l.resource && destination && s.covering(*destination) != s.roots().end()) {
          auto it = s.confirming(*destination, *l.tokens);
          if (it == s.roots().end()) continue;
          if (!contains(found, it->second.token)) found.push_back(it->second.token);
        }
        used = std::move(found);
        confirmed = true;
        break;
      }
      if (!confirmed) return platform::Error::Of(kNotConfirmed);
    }

    // A changed resource that is locked needs its lock's token; so does
    // every lock below a collection that goes with it.
    auto admitted = [&](Roots::iterator it) {
      const uint64_t token = it->second.token;
      if (contains(used, token)) return true;
      if (it->second.held || !contains(submitted, token)) return false;
      used.push_back(token);
      return true;
    };
    for (const Change& c : changes) {
      auto it = s.covering(c.path);
      if (it == s.roots().end()) {
        // Numbered as it is met: a refusal further on still used it up.
        temporaries.emplace_back(c.path, ++s.counter);
      } else if (!admitted(it)) {
        return platform::Error::Of(kLocked);
      }
      if (!c.members) continue;
      const std::string below = c.path == "/" ? "/" : c.path + "/";
      for (auto m = s.roots().lower_bound(std::string_view(below));
           m != s.roots().end() && m->first.starts_with(below); ++m) {
        if (std::string_view(m->first) != c.path && !admitted(m))
          return platform::Error::Of(kLocked);
      }
    }

    for (uint64_t token : used) s.hold(s.store->byToken.at(token)->second);
    std::vector<uint64_t> made_temporary;
    for (auto& [root, token] : temporaries) {
      Lock lock;
      lock.depth = LockDepth::Zero;
      lock.token = token;
      lock.held = true;
      lock.temporary = true;
      s.insert(s.roots().lower_bound(std::string_view(root)), root, std::move(lock));
      made_temporary.push_back(token);
    }
    if (!used.empty() || !made_temporary.empty()) {
      made = Hold([state = state_, used = std::move(used),
                   temporary = std::move(made_temporary)](const std::vector<std::string>& ended) {
        std::vector<std::string> gone;
        for (const std::string& p : ended) gone.push_back(LockRootOf(p));
        std::lock_guard<std::mutex> guard(state->mu);
        for (uint64_t token : temporary) state->erase(state->store->byToken.at(token));
        for (uint64_t token : used) {
          auto it = state->store->byToken.at(token);
          const bool end = std::any_of(gone.begin(), gone.end(), [&](const std::string& g) {
            return atOrBelow(it->first, g);
          });
          if (end) {
            state->erase(it);
          } else {
            state->unhold(it->second);
          }
        }
        state->compact();
      });
    }
  }
  // Outside the mutex: replacing *hold may release an earlier Hold, which
  // takes the mutex itself.
  *hold = std::move(made);
  return {};
}

bool MemLS::MayCover() const {
  return state_->clientLocks.load(std::memory_order_acquire) != 0;
}

namespace {

// A lock as discovery reports it, at now.
ActiveLock activeOf(std::string_view root, const Lock& lock, platform::Time now) {
  ActiveLock a;
  a.details = {std::string(root), lock.depth, lock.duration, std::string(lock.owner),
               std::string(lock.user)};
  a.token = lock.uuid.empty() ? std::to_string(lock.token) : std::string(lock.uuid);
  if (lock.duration) {
    // A held lock may be past its time; it ends once released.
    const auto left = lock.expiry > now ? lock.expiry - now : platform::Time::duration{};
    a.remaining = uint64_t(std::chrono::ceil<std::chrono::seconds>(left).count());
  }
  return a;
}

}  // namespace

std::vector<ActiveLock> MemLS::Covering(std::string_view path) {
  State& s = *state_;
  std::vector<ActiveLock> out;
  // A listing asks for every entry; without a lock of a client there is
  // nothing to find, nor to purge that any answer would show.
  if (s.clientLocks.load(std::memory_order_acquire) == 0) return out;
  const std::string name = LockRootOf(path);
  std::lock_guard<std::mutex> guard(s.mu);
  const platform::Time now = s.clock();
  s.purge(now);
  auto it = s.covering(name);
  if (it == s.store->roots.end() || it->second.temporary) return out;
  out.push_back(activeOf(it->first, it->second, now));
  return out;
}

ListingLocks MemLS::CoveringListing(std::string_view folder) {
  State& s = *state_;
  ListingLocks out;
  out.folder = LockRootOf(folder);
  if (s.clientLocks.load(std::memory_order_acquire) == 0) return out;
  std::lock_guard<std::mutex> guard(s.mu);
  const platform::Time now = s.clock();
  s.purge(now);
  Roots& roots = s.store->roots;
  auto it = s.covering(out.folder);
  if (it != roots.end() && !it->second.temporary)
    out.covering.push_back(activeOf(it->first, it->second, now));
  const std::string prefix = out.folder == "/" ? "/" : out.folder + "/";
  for (auto m = roots.lower_bound(std::string_view(prefix));
       m != roots.end() && std::string_view(m->first).starts_with(prefix);) {
    const std::string_view rest = std::string_view(m->first).substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      // Past the member's own subtree: its roots all begin "name/", and
      // '0' follows '/'.
      const std::string next = prefix + std::string(rest.substr(0, slash)) + '0';
      m = roots.lower_bound(std::string_view(next));
      continue;
    }
    if (!rest.empty()) {
      if (m->second.temporary) {
        out.temporary.emplace_back(m->first);
      } else {
        out.members.push_back(activeOf(m->first, m->second, now));
      }
    }
    ++m;
  }
  return out;
}

std::unique_ptr<LockSystem> NewMemLS(Clock clock, LockLimits limits, TokenForm form) {
  return std::make_unique<MemLS>(std::move(clock), limits, form);
}

}  // namespace webdav
