/*
 * Carries out the manager's public operations on a State that outstanding Holds share. The usual
 * path is to normalise the path, take the mutex, read the clock, purge ended locks and then work
 * on the indexes through State's helpers. Purging and compacting may swap in a whole new store, so
 * iterators and pool pointers are taken after the purge and not used after compact. A count of
 * client locks, readable without the mutex, lets the covering queries return early when there are
 * none.
 */
#include "mod/webdav/memls.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mod/webdav/lockroot.h"
#include "mod/webdav/locktoken.h"
#include "mod/webdav/memls_store.h"

namespace webdav {

namespace {

using memstore::Lock;
using memstore::Roots;

}  // namespace

MemLS::MemLS(Clock clock, LockLimits limits, TokenForm form) : state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : Clock(platform::Now);
  state_->limits = limits;
  state_->form = form;
  const int64_t start = platform::UnixSeconds(state_->clock());
  // A negative second count would wrap to a huge number in the unsigned counter, so it becomes 0.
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
  // On success pos is the insertion point for root, and it stays valid until insert because
  // nothing changes the map in between.
  if (s.conflicts(root, details.depth, &pos)) return platform::Error::Of(kLocked);
  // Temporary locks are not in this count. The refusals come before ++s.counter, so a refused
  // Create uses up no number.
  if (s.clientLocks >= s.limits.maxLocks) return platform::Error::Of(kTooManyLocks);

  Lock lock{details.depth,
            details.duration,
            std::pmr::string(details.owner, &s.store->pool),
            ++s.counter,
            {},
            false,
            false,
            std::pmr::string(details.user, &s.store->pool),
            std::pmr::string(uuid, &s.store->pool)};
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
  // A held lock is out of the expiry index. Entering it again here would let a purge erase it
  // while its Hold still expects to find the token.
  if (lock.held) return platform::Error::Of(kLocked);

  // The index is keyed by expiry and token together, so the old entry must go before the expiry is
  // overwritten.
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
  // The Hold's release looks its tokens up with at(), which throws for one that has been erased,
  // so a held lock must stay.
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
    // Erasing a lock invalidates its iterator, so the successor is taken first.
    auto next = std::next(it);
    if (!it->second.held) s.erase(it);
    it = next;
  }
  // Compacting waits until the loop is over, since a rebuild would invalidate the iterators it
  // walks with.
  s.compact();
}

bool MemLS::MayCover() const {
  // Read without the mutex, so the answer is a snapshot: a lock created just afterwards is not
  // seen.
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
    // Rounding up keeps a lock with 0.2 seconds left from being reported as having 0; 1.2 seconds
    // reads as 2.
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
  // A temporary lock found here rules out a client's lock over the same path, because locks do not
  // overlap; the answer is then empty.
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
  // The roots below the folder form one contiguous range that starts at the prefix. Walking it in
  // map order leaves both members and temporary sorted, which the binary searches in
  // ListingLocks::Of depend on.
  for (auto m = roots.lower_bound(std::string_view(prefix));
       m != roots.end() && std::string_view(m->first).starts_with(prefix);) {
    const std::string_view rest = std::string_view(m->first).substr(prefix.size());
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      // Past the member's own subtree: its roots all begin "name/", and
      // '0' follows '/'.
      const std::string next = prefix + std::string(rest.substr(0, slash)) + '0';
      // For folder "/a" and root "/a/b/c/d", rest is "b/c/d" and next is "/a/b0", so one lookup
      // passes everything under "/a/b/". The member "/a/b" itself sorts earlier and has been seen
      // already.
      m = roots.lower_bound(std::string_view(next));
      continue;
    }
    // Empty only when the folder is "/" and the lock is rooted at "/" too: that lock belongs to
    // covering, not to members.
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
