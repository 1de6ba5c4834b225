#include "mod/webdav/locksystem.h"

namespace webdav {

const platform::Kind kLocked{"webdav: locked"};
const platform::Kind kNoSuchLock{"webdav: no such lock"};
const platform::Kind kNotConfirmed{"webdav: no list confirmed"};
const platform::Kind kTooManyLocks{"webdav: too many locks"};
const platform::Kind kOwnerTooLarge{"webdav: lock owner too large"};
const platform::Kind kLocksUnavailable{"webdav: locks unavailable"};

LockDuration GrantedDuration(LockDuration asked, const LockLimits& limits) {
  if (!limits.maxTimeout) return asked;
  if (!asked || *asked > *limits.maxTimeout) return limits.maxTimeout;
  return asked;
}

}  // namespace webdav
