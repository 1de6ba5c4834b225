#include "mod/webdav/memls.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mod/webdav/locktoken.h"
#include "platform/path/path.h"

namespace webdav {

const platform::Kind kLocked{"webdav: locked"};
const platform::Kind kNoSuchLock{"webdav: no such lock"};
const platform::Kind kLocksUnavailable{"webdav: locks unavailable"};

namespace {

struct Lock {
  LockDepth depth = LockDepth::Infinity;
  LockDuration duration;
  std::string owner;
  uint64_t token = 0;
  std::string uuid;         // the token clients see, with TokenForm::Uuid
  platform::Time expiry{};  // meaningful only with a duration
  bool held = false;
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

}  // namespace

struct MemLS::State {
  std::mutex mu;
  Clock clock;
  TokenForm form = TokenForm::Counter;
  uint64_t counter = 0;
  Roots roots;
  std::unordered_map<uint64_t, Roots::iterator> byToken;
  // With TokenForm::Uuid: the number of the lock each UUID names.
  std::unordered_map<std::string, uint64_t> byUuid;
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
    if (!lock.uuid.empty()) byUuid.erase(lock.uuid);
    byToken.erase(lock.token);
    roots.erase(it);
  }

  // REQUIRES: mu held. The lock that token names, or roots.end().
  Roots::iterator find(std::string_view token) {
    uint64_t n;
    if (form == TokenForm::Uuid) {
      auto u = byUuid.find(std::string(token));
      if (u == byUuid.end()) return roots.end();
      n = u->second;
    } else if (!parseToken(token, &n)) {
      return roots.end();
    }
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

MemLS::MemLS(Clock clock, TokenForm form) : state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : Clock(platform::Now);
  state_->form = form;
  const int64_t start = platform::UnixSeconds(state_->clock());
  state_->counter = start < 0 ? 0 : uint64_t(start);
}

MemLS::~MemLS() = default;

platform::Error MemLS::Create(const LockDetails& details, std::string* token) {
  std::string root = normalise(details.root);
  State& s = *state_;
  // Drawn before the mutex is taken: it asks the system for random bytes.
  std::string uuid;
  if (s.form == TokenForm::Uuid && !NewUuidToken(&uuid))
    return platform::Error::New("webdav: no random bytes for a lock token");
  std::lock_guard<std::mutex> guard(s.mu);
  const platform::Time now = s.clock();
  s.purge(now);
  Roots::iterator pos;
  if (s.conflicts(root, details.depth, &pos)) return platform::Error::Of(kLocked);

  Lock lock;
  lock.depth = details.depth;
  lock.duration = details.duration;
  lock.owner = details.owner;
  lock.token = ++s.counter;
  lock.uuid = std::move(uuid);
  if (lock.duration) lock.expiry = expiryAt(now, *lock.duration);
  auto it = s.roots.emplace_hint(pos, std::move(root), std::move(lock));
  const Lock& stored = it->second;
  s.byToken.emplace(stored.token, it);
  if (stored.duration) s.byExpiry.emplace(stored.expiry, stored.token);
  if (stored.depth == LockDepth::Infinity) s.infinityRoots.insert(it->first);
  if (!stored.uuid.empty()) s.byUuid.emplace(stored.uuid, stored.token);
  *token = stored.uuid.empty() ? std::to_string(stored.token) : stored.uuid;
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

platform::Error MemLS::Confirm(std::optional<std::string_view> name0,
                               std::optional<std::string_view> name1,
                               std::span<const std::string> tokens, Hold* hold) {
  std::vector<std::string> names;
  if (name0) names.push_back(normalise(*name0));
  if (name1) names.push_back(normalise(*name1));

  Hold made;
  {
    State& s = *state_;
    std::lock_guard<std::mutex> guard(s.mu);
    s.purge(s.clock());
    std::vector<Roots::iterator> found;
    for (const std::string& name : names) {
      auto it = s.confirming(name, tokens);
      if (it == s.roots.end()) return platform::Error::Of(kLocked);
      if (found.empty() || found.front() != it) found.push_back(it);
    }
    for (auto it : found) s.hold(it->second);
    // A held lock is never erased, so its iterator stays valid until the
    // release; the shared state keeps the maps alive as long as the Hold.
    if (!found.empty()) {
      made = Hold([state = state_, found = std::move(found)] {
        std::lock_guard<std::mutex> guard(state->mu);
        for (auto it : found) state->unhold(it->second);
      });
    }
  }
  // Outside the mutex: replacing *hold may release an earlier Hold, which
  // takes the mutex itself.
  *hold = std::move(made);
  return {};
}

std::unique_ptr<LockSystem> NewMemLS(Clock clock, TokenForm form) {
  return std::make_unique<MemLS>(std::move(clock), form);
}

}  // namespace webdav
