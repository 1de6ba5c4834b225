// MemLS: the in-memory lock manager, the reference implementation of
// LockSystem.
// Nothing is written anywhere; all locks vanish with the manager.
//
// Locks are indexed by root in an ordered map, so a conflict check looks at
// the new root itself and the range of roots below it, and looks up the
// root's ancestors one by one in a hash set of the depth-infinity roots;
// never every lock. A token index serves Refresh, Unlock and Confirm, and an
// index ordered by expiry time lets every operation purge ended locks from
// the front. A held lock leaves the expiry index until it is released.
// Temporary locks (Confirm's) live in the same indexes, held from birth to
// release, and do not count against LockLimits::maxLocks.
//
// Thread safety: every operation, the purge and the release of a Hold
// included, runs under one mutex of the manager. A Hold shares the
// manager's state, so releasing it after the manager is gone is harmless.
// REQUIRES: the clock does not call into the manager (it is read under the
// mutex).
#pragma once

#include <memory>

#include "mod/webdav/locksystem.h"

namespace webdav {

class MemLS : public LockSystem {
 public:
  // The token counter starts at the whole seconds since the Unix epoch of
  // clock() now (0 for an instant before the epoch). With TokenForm::Uuid
  // the counter still numbers the locks inside, and clients see UUIDs.
  MemLS(Clock clock, LockLimits limits, TokenForm form = TokenForm::Counter);
  ~MemLS() override;

  const LockLimits& Limits() const override;
  platform::Error Create(const LockDetails& details, std::string* token) override;
  platform::Error Refresh(std::string_view token, LockDuration duration,
                          LockDetails* details) override;
  platform::Error Unlock(std::string_view token) override;
  bool UserOf(std::string_view token, std::string* user) override;
  // On success *hold is replaced (an earlier Hold in it is released, outside
  // the manager's mutex); on refusal *hold is left as it was.
  platform::Error Confirm(const Claim& claim, Hold* hold) override;
  std::vector<ActiveLock> Covering(std::string_view path) override;
  ListingLocks CoveringListing(std::string_view folder) override;
  bool MayCover() const override;
  void EndBelow(std::string_view path) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace webdav
