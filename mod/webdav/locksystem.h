// LockSystem: the lock manager's contract. It keeps exclusive write locks on
// URL paths, and nothing else: it never touches a file system, and it knows
// nothing of HTTP. What a request may do with the locks (the If header, the
// temporary locks of a request without one, the statuses) is the business
// of the confirmation policy (confirm.h), which holds a LockSystem by
// reference.
//
// Paths are normalised on entry: a "/" is put in front when missing, then
// the path is cleaned lexically. A lock covers a path equal to its root and,
// with depth infinity, every path below it. Tokens are decimal numbers from
// one counter, unique within one run, or URNs of random UUIDs, unique
// everywhere (TokenForm).
//
// Expiry: a lock with a duration ends when its expiry time is reached (equal
// counts as reached). Every operation first purges ended locks, earliest
// first, before it looks at anything. A held lock (see Confirm) does not end
// until it is released.
//
// Thread safety: every operation, purge included, runs under one mutual
// exclusion of the manager; any number of threads may call at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace webdav {

// The refusals of the lock manager, told apart by identity.
extern const platform::Kind kLocked;      // "webdav: locked"
extern const platform::Kind kNoSuchLock;  // "webdav: no such lock"
// The manager cannot tell (its store cannot be reached, or did not answer
// in time); the error's own text says why. Nothing it was asked to do
// counts as done.
extern const platform::Kind kLocksUnavailable;  // "webdav: locks unavailable"

enum class LockDepth { Zero, Infinity };

// A duration in whole seconds; std::nullopt: the lock never expires.
using LockDuration = std::optional<uint64_t>;

// What a lock is; root as stored (normalised) when read back.
struct LockDetails {
  std::string root;
  LockDepth depth = LockDepth::Infinity;
  LockDuration duration;
  std::string owner;  // byte for byte as received; may be empty
  // A lock a request makes for itself alone (no client ever learns its
  // token) and removes when it ends. A manager shared by several processes
  // also ends it when the process that made it is gone.
  bool temporary = false;
};

// What Confirm held: released exactly once by calling Release (or by its
// destruction). Movable, not copyable; an empty Hold releases nothing.
class Hold {
 public:
  Hold() = default;
  explicit Hold(std::function<void()> release) : release_(std::move(release)) {}
  Hold(Hold&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  Hold& operator=(Hold&& o) noexcept {
    if (this != &o) {
      Release();
      release_ = std::exchange(o.release_, nullptr);
    }
    return *this;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { Release(); }
  void Release() {
    if (auto r = std::exchange(release_, nullptr)) r();
  }

 private:
  std::function<void()> release_;
};

class LockSystem {
 public:
  virtual ~LockSystem() = default;

  // Creates a lock and stores its token in *token. Refuses with kLocked
  // when (1) a lock with the same root exists, (2) the new lock has depth
  // infinity and some lock has its root at or below the new root, or (3) a
  // depth-infinity lock has its root at a proper ancestor of the new root.
  virtual platform::Error Create(const LockDetails& details, std::string* token) = 0;

  // Replaces the duration of the lock with that token and restarts its
  // expiry from now; stores the lock's record in *details. Refuses with
  // kNoSuchLock when no lock has the token, kLocked when it is held.
  virtual platform::Error Refresh(std::string_view token, LockDuration duration,
                                  LockDetails* details) = 0;

  // Removes the lock with that token; the same refusals as Refresh.
  virtual platform::Error Unlock(std::string_view token) = 0;

  // Confirms one list of state tokens: each of name0 and name1 that is
  // given (std::nullopt: none) must be covered by a lock that is not held
  // and whose token is among tokens; tokens are tried in order for each
  // name. On success the confirming locks (one lock when one covers both)
  // are held until *hold is released. Refuses with kLocked, holding
  // nothing.
  virtual platform::Error Confirm(std::optional<std::string_view> name0,
                                  std::optional<std::string_view> name1,
                                  std::span<const std::string> tokens, Hold* hold) = 0;
};

// The clock a manager reads; platform::Now in the process.
using Clock = std::function<platform::Time()>;

// How a manager's tokens look.
enum class TokenForm {
  Counter,  // decimal numbers counted from the manager's start-up second
  Uuid,     // "urn:uuid:" and a random version-4 UUID (locktoken.h)
};

// A new, empty in-memory manager. With TokenForm::Counter its token counter
// starts at the whole seconds since the Unix epoch of clock() at creation,
// so that its first token is that second plus one.
std::unique_ptr<LockSystem> NewMemLS(Clock clock = platform::Now,
                                     TokenForm form = TokenForm::Counter);

}  // namespace webdav
