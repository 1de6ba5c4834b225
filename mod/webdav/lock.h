// LockSystem: the in-memory lock manager shared by every request of one
// handler. It holds no locks yet; the lock rules are added with LOCK and
// UNLOCK.
//
// Thread safety: one instance is shared by all requests; every operation
// added here must take its own mutual exclusion.
#pragma once

namespace webdav {

class LockSystem {
 public:
  LockSystem() = default;
  LockSystem(const LockSystem&) = delete;
  LockSystem& operator=(const LockSystem&) = delete;
};

}  // namespace webdav
