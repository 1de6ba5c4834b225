/*
 * Defines the lock manager's refusal kinds and two helpers that need no manager: one caps a
 * requested duration, the other answers a covering question about one path from a listing snapshot
 * already read.
 */
#include "mod/webdav/locksystem.h"

#include <algorithm>

#include "mod/webdav/lockroot.h"

namespace webdav {

const platform::Kind kLocked{"webdav: locked"};
const platform::Kind kNoSuchLock{"webdav: no such lock"};
const platform::Kind kNotConfirmed{"webdav: no list confirmed"};
const platform::Kind kTooManyLocks{"webdav: too many locks"};
const platform::Kind kOwnerTooLarge{"webdav: lock owner too large"};
const platform::Kind kLocksUnavailable{"webdav: locks unavailable"};

LockDuration GrantedDuration(LockDuration asked, const LockLimits& limits) {
  if (!limits.maxTimeout) return asked;
  // With a maximum of 3600, a request for 7200 or for no expiry gets 3600, while one for 60 keeps
  // 60.
  if (!asked || *asked > *limits.maxTimeout) return limits.maxTimeout;
  return asked;
}

std::optional<std::vector<ActiveLock>> ListingLocks::Of(std::string_view path) const {
  const std::string name = LockRootOf(path);
  if (name == folder) return covering;
  const size_t slash = name.rfind('/');
  if (name == "/" || std::string_view(name).substr(0, std::max<size_t>(slash, 1)) != folder)
    return std::nullopt;
  std::vector<ActiveLock> out;
  // A member's own lock is the one that covers it (locks never overlap).
  if (std::binary_search(temporary.begin(), temporary.end(), name)) return out;
  auto own = std::lower_bound(
      members.begin(), members.end(), name,
      [](const ActiveLock& a, const std::string& n) { return a.details.root < n; });
  if (own != members.end() && own->details.root == name) {
    out.push_back(*own);
    return out;
  }
  // A depth-zero lock on the folder stops at the folder itself, so only infinite ones reach a
  // member without its own lock.
  for (const ActiveLock& a : covering)
    if (a.details.depth == LockDepth::Infinity) out.push_back(a);
  return out;
}

}  // namespace webdav
