#include "mod/webdav/memls.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/path/path.h"

namespace webdav {

const platform::Kind kLocked{"webdav: locked"};
const platform::Kind kNoSuchLock{"webdav: no such lock"};
const platform::Kind kNotConfirmed{"webdav: no list confirmed"};
const platform::Kind kTooManyLocks{"webdav: too many locks"};
const platform::Kind kOwnerTooLarge{"webdav: lock owner too large"};

LockDuration GrantedDuration(LockDuration asked, const LockLimits& limits) {
  if (!limits.maxTimeout) return asked;
  if (!asked || *asked > *limits.maxTimeout) return limits.maxTimeout;
  return asked;
}

namespace {

struct Lock {
  LockDepth depth = LockDepth::Infinity;
  LockDuration duration;
  std::string owner;
  uint64_t token = 0;
  platform::Time expiry{};  // meaningful only with a duration
  bool held = false;
  bool temporary = false;  // made by Confirm for one request
};

using Roots = std::map<std::string, Lock, std::less<>>;

std::string normalise(std::string_view p) {
  if (p.starts_with('/')) return path::Clean(p);
  std::string slashed = "/";
  slashed.append(p);
  return path::Clean(slashed);
}

// now + seconds, saturated at the largest Time: durations come from clients
// (up to 2^32-1 s), and the clock is injected, so neither is trusted to fit.
platform::Time expiryAt(platform::Time now, uint64_t seconds) {
  constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
  constexpr int64_t kNsPerSec = 1000000000;
  if (seconds > uint64_t(kMaxNs / kNsPerSec)) return platform::Time::max();
  const int64_t add = int64_t(seconds) * kNsPerSec;
  if (platform::UnixNanos(now) > kMaxNs - add) return platform::Time::max();
  return now + std::chrono::nanoseconds{add};
}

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
  uint64_t counter = 0;
  size_t clientLocks = 0;  // locks in roots that are not temporary
  Roots roots;
  std::unordered_map<uint64_t, Roots::iterator> byToken;
  // The roots of the depth-infinity locks, as views of their keys in roots.
  std::unordered_set<std::string_view> infinityRoots;
  // Locks with a duration that are not held, earliest expiry first.
  std::set<std::pair<platform::Time, uint64_t>> byExpiry;

  // REQUIRES: mu held. Ends every unheld lock whose expiry time has come.
  void purge(platform::Time now) {
    while (!byExpiry.empty() && byExpiry.begin()->first <= now) {
      erase(byToken.at(byExpiry.begin()->second));
    }
  }

  // REQUIRES: mu held. Whether a new lock on root would conflict; if not,
  // *pos is where root goes in roots (the hint for its insertion).
  bool conflicts(const std::string& root, LockDepth depth, Roots::iterator* pos) {
    // 1: the same root. The search also finds the insertion point, so a
    // lock that is admitted costs one walk of the tree, not two.
    *pos = roots.lower_bound(root);
    if (*pos != roots.end() && (*pos)->first == root) return true;
    // 2: depth infinity over any root below.
    if (depth == LockDepth::Infinity) {
      if (root == "/") {
        if (!roots.empty()) return true;
      } else {
        const std::string below = root + "/";
        auto it = roots.lower_bound(below);
        if (it != roots.end() && it->first.starts_with(below)) return true;
      }
    }
    // 3: a depth-infinity lock on a proper ancestor, nearest first, up to
    // "/". Only depth-infinity roots can refuse, so only they are looked up.
    if (infinityRoots.empty()) return false;
    const std::string_view p = root;
    for (size_t end = p.size(); end > 1;) {
      end = p.rfind('/', end - 1);
      if (infinityRoots.contains(end == 0 ? p.substr(0, 1) : p.substr(0, end))) return true;
    }
    return false;
  }

  // REQUIRES: mu held. Removes the lock from every index.
  void erase(Roots::iterator it) {
    const Lock& lock = it->second;
    if (lock.duration && !lock.held) byExpiry.erase({lock.expiry, lock.token});
    if (lock.depth == LockDepth::Infinity) infinityRoots.erase(it->first);
    if (!lock.temporary) --clientLocks;
    byToken.erase(lock.token);
    roots.erase(it);
  }

  // REQUIRES: mu held. The one lock that covers name (locks never overlap),
  // or roots.end().
  Roots::iterator covering(const std::string& name) {
    auto it = roots.find(name);
    if (it != roots.end() || infinityRoots.empty()) return it;
    const std::string_view p = name;
    for (size_t end = p.size(); end > 1;) {
      end = p.rfind('/', end - 1);
      const std::string_view ancestor = end == 0 ? p.substr(0, 1) : p.substr(0, end);
      if (infinityRoots.contains(ancestor)) return roots.find(ancestor);
    }
    return roots.end();
  }

  // REQUIRES: mu held. The lock that token names, or roots.end().
  Roots::iterator find(std::string_view token) {
    uint64_t n;
    if (!parseToken(token, &n)) return roots.end();
    auto t = byToken.find(n);
    return t == byToken.end() ? roots.end() : t->second;
  }

  // REQUIRES: mu held. The first of tokens whose lock is unheld and covers
  // name, or roots.end().
  Roots::iterator confirming(std::string_view name, std::span<const std::string> tokens) {
    for (const std::string& token : tokens) {
      auto it = find(token);
      if (it != roots.end() && !it->second.held && covers(it->first, it->second, name)) return it;
    }
    return roots.end();
  }

  // REQUIRES: mu held.
  void hold(Lock& lock) {
    lock.held = true;
    if (lock.duration) byExpiry.erase({lock.expiry, lock.token});
  }

  // REQUIRES: mu held. The lock's expiry counts again; if it has passed,
  // the next operation's purge ends the lock.
  void unhold(Lock& lock) {
    lock.held = false;
    if (lock.duration) byExpiry.emplace(lock.expiry, lock.token);
  }
};

MemLS::MemLS(Clock clock, LockLimits limits) : state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : Clock(platform::Now);
  state_->limits = limits;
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
  std::string root = normalise(details.root);
  std::lock_guard<std::mutex> guard(s.mu);
  const platform::Time now = s.clock();
  s.purge(now);
  Roots::iterator pos;
  if (s.conflicts(root, details.depth, &pos)) return platform::Error::Of(kLocked);
  if (s.clientLocks >= s.limits.maxLocks) return platform::Error::Of(kTooManyLocks);

  Lock lock;
  lock.depth = details.depth;
  lock.duration = details.duration;
  lock.owner = details.owner;
  lock.token = ++s.counter;
  if (lock.duration) lock.expiry = expiryAt(now, *lock.duration);
  auto it = s.roots.emplace_hint(pos, std::move(root), std::move(lock));
  const Lock& stored = it->second;
  s.byToken.emplace(stored.token, it);
  if (stored.duration) s.byExpiry.emplace(stored.expiry, stored.token);
  if (stored.depth == LockDepth::Infinity) s.infinityRoots.insert(it->first);
  ++s.clientLocks;
  *token = std::to_string(stored.token);
  return {};
}

platform::Error MemLS::Refresh(std::string_view token, LockDuration duration,
                               LockDetails* details) {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.mu);
  const platform::Time now = s.clock();
  s.purge(now);
  auto it = s.find(token);
  if (it == s.roots.end()) return platform::Error::Of(kNoSuchLock);
  Lock& lock = it->second;
  if (lock.held) return platform::Error::Of(kLocked);

  if (lock.duration) s.byExpiry.erase({lock.expiry, lock.token});
  lock.duration = duration;
  if (lock.duration) {
    lock.expiry = expiryAt(now, *lock.duration);
    s.byExpiry.emplace(lock.expiry, lock.token);
  }
  details->root = it->first;
  details->depth = lock.depth;
  details->duration = lock.duration;
  details->owner = lock.owner;
  return {};
}

platform::Error MemLS::Unlock(std::string_view token) {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.mu);
  s.purge(s.clock());
  auto it = s.find(token);
  if (it == s.roots.end()) return platform::Error::Of(kNoSuchLock);
  if (it->second.held) return platform::Error::Of(kLocked);
  s.erase(it);
  return {};
}

platform::Error MemLS::Confirm(const Claim& claim, Hold* hold) {
  // Everything is normalised, and every token read, before the mutex.
  struct List {
    std::optional<std::string> resource;
    const std::vector<std::string>* tokens;
  };
  std::vector<List> lists;
  std::vector<uint64_t> submitted;
  for (const TokenList& l : claim.lists) {
    std::optional<std::string> resource;
    if (l.resource) resource = normalise(*l.resource);
    lists.push_back({std::move(resource), &l.tokens});
    for (const std::string& t : l.tokens) {
      uint64_t n;
      if (parseToken(t, &n)) submitted.push_back(n);
    }
  }
  std::optional<std::string> destination;
  if (claim.destination) destination = normalise(*claim.destination);
  std::vector<Change> changes;
  for (const Change& c : claim.changes) changes.push_back({normalise(c.path), c.members});

  State& s = *state_;
  std::vector<uint64_t> used;  // the locks this request will hold
  std::vector<std::pair<std::string, uint64_t>> temporaries;
  Hold made;
  {
    std::lock_guard<std::mutex> guard(s.mu);
    s.purge(s.clock());
    if (claim.hasIf) {
      bool confirmed = false;
      for (const List& l : lists) {
        const std::optional<std::string>& own = l.resource ? l.resource : destination;
        std::vector<uint64_t> found;
        if (own) {
          auto it = s.confirming(*own, *l.tokens);
          if (it == s.roots.end()) continue;
          found.push_back(it->second.token);
        }
        // A destination beside the list's own resource answers to the list
        // only when it is locked.
        if (l.resource && destination && s.covering(*destination) != s.roots.end()) {
          auto it = s.confirming(*destination, *l.tokens);
          if (it == s.roots.end()) continue;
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
      if (it == s.roots.end()) {
        // Numbered as it is met: a refusal further on still used it up.
        temporaries.emplace_back(c.path, ++s.counter);
      } else if (!admitted(it)) {
        return platform::Error::Of(kLocked);
      }
      if (!c.members) continue;
      const std::string below = c.path == "/" ? "/" : c.path + "/";
      for (auto m = s.roots.lower_bound(below); m != s.roots.end() && m->first.starts_with(below);
           ++m) {
        if (m->first != c.path && !admitted(m)) return platform::Error::Of(kLocked);
      }
    }

    for (uint64_t token : used) s.hold(s.byToken.at(token)->second);
    std::vector<uint64_t> made_temporary;
    for (auto& [root, token] : temporaries) {
      Lock lock;
      lock.depth = LockDepth::Zero;
      lock.token = token;
      lock.held = true;
      lock.temporary = true;
      auto it = s.roots.emplace(std::move(root), std::move(lock)).first;
      s.byToken.emplace(token, it);
      made_temporary.push_back(token);
    }
    if (!used.empty() || !made_temporary.empty()) {
      made = Hold([state = state_, used = std::move(used),
                   temporary = std::move(made_temporary)](const std::vector<std::string>& ended) {
        std::vector<std::string> gone;
        for (const std::string& p : ended) gone.push_back(normalise(p));
        std::lock_guard<std::mutex> guard(state->mu);
        for (uint64_t token : temporary) state->erase(state->byToken.at(token));
        for (uint64_t token : used) {
          auto it = state->byToken.at(token);
          const bool end = std::any_of(gone.begin(), gone.end(), [&](const std::string& g) {
            return atOrBelow(it->first, g);
          });
          if (end) {
            state->erase(it);
          } else {
            state->unhold(it->second);
          }
        }
      });
    }
  }
  // Outside the mutex: replacing *hold may release an earlier Hold, which
  // takes the mutex itself.
  *hold = std::move(made);
  return {};
}

std::unique_ptr<LockSystem> NewMemLS(Clock clock, LockLimits limits) {
  return std::make_unique<MemLS>(std::move(clock), limits);
}

}  // namespace webdav
