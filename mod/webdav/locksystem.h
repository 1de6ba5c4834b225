// LockSystem: the lock manager's contract. It keeps exclusive write locks on
// URL paths, and nothing else: it never touches a file system, and it knows
// nothing of HTTP. Which resources a request changes, which of its If
// header's lists apply and what each refusal answers is the business of the
// confirmation policy (confirm.h), which holds a LockSystem by reference.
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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace webdav {

// The refusals of the lock manager, told apart by identity.
extern const platform::Kind kLocked;         // "webdav: locked"
extern const platform::Kind kNoSuchLock;     // "webdav: no such lock"
extern const platform::Kind kNotConfirmed;   // "webdav: no list confirmed"
extern const platform::Kind kTooManyLocks;   // "webdav: too many locks"
extern const platform::Kind kOwnerTooLarge;  // "webdav: lock owner too large"
// The manager cannot tell (its store cannot be reached, or did not answer
// in time); the error's own text says why. Nothing it was asked to do
// counts as done.
extern const platform::Kind kLocksUnavailable;  // "webdav: locks unavailable"

enum class LockDepth { Zero, Infinity };

// A duration in whole seconds; std::nullopt: the lock never expires.
using LockDuration = std::optional<uint64_t>;

// The bounds of the lock store, all in one place (docs/architecture.md says
// what they cost).
struct LockLimits {
  // Locks that clients hold at once. The temporary locks of requests in
  // progress do not count: a full store refuses new LOCKs, never a write.
  size_t maxLocks = 100000;
  // Bytes of a lock's owner (the owner element's content as received).
  size_t maxOwnerBytes = 4096;
  // The longest duration granted, in seconds: a longer request, and one
  // for no expiry, gets this. std::nullopt: whatever the client asks.
  LockDuration maxTimeout;
};

// The duration granted for one asked for, under limits.
LockDuration GrantedDuration(LockDuration asked, const LockLimits& limits);

// What a lock is; root as stored (normalised) when read back.
struct LockDetails {
  std::string root;
  LockDepth depth = LockDepth::Infinity;
  LockDuration duration;
  std::string owner;      // byte for byte as received; may be empty
  std::string user = {};  // who took it: the signed-in user, "" for nobody
};

// A lock in force as discovery reports it.
struct ActiveLock {
  LockDetails details;
  std::string token;
  LockDuration remaining;  // whole seconds left, rounded up; none: never expires
};

// The locks over a collection's listing, read in one step: what Covering
// gives for the collection, and the locks rooted at its members (one level
// below it).
struct ListingLocks {
  std::string folder;                // as a lock root (normalised)
  std::vector<ActiveLock> covering;  // Covering(folder)
  std::vector<ActiveLock> members;   // in root order, temporary locks left out
  // The roots of the members whose own lock is a request's temporary one.
  std::vector<std::string> temporary;

  // What Covering(path) gave when the locks were read, for the folder or a
  // member of it; std::nullopt for any other path.
  std::optional<std::vector<ActiveLock>> Of(std::string_view path) const;
};

// A resource that a request changes; with members, also everything below
// it (a collection removed, or replaced, whole).
struct Change {
  std::string path;
  bool members = false;
};

// One list of an If header as confirmation reads it: the resource it speaks
// of (std::nullopt: none of its own, and the destination stands in) and its
// state tokens in order.
struct TokenList {
  std::optional<std::string> resource;
  std::vector<std::string> tokens;
};

// Everything a request asks of the locks before it does any work.
struct Claim {
  // Whether the request has an If header: then one of lists (the header's
  // lists that apply to this server, in order) must be confirmed.
  bool hasIf = false;
  std::vector<TokenList> lists;
  std::optional<std::string> destination;
  std::vector<Change> changes;  // the source's first
};

// What Confirm held: released exactly once by calling Release (or by its
// destruction). Movable, not copyable; an empty Hold releases nothing.
class Hold {
 public:
  // Called once at release with the paths passed to EndLocksAt.
  using ReleaseFn = std::function<void(const std::vector<std::string>& ended)>;

  Hold() = default;
  explicit Hold(ReleaseFn release) : release_(std::move(release)) {}
  Hold(Hold&& o) noexcept
      : release_(std::exchange(o.release_, nullptr)), ended_(std::move(o.ended_)) {}
  Hold& operator=(Hold&& o) noexcept {
    if (this != &o) {
      Release();
      release_ = std::exchange(o.release_, nullptr);
      ended_ = std::move(o.ended_);
    }
    return *this;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { Release(); }

  // The resource at path is gone (removed, or moved away): at release the
  // held locks rooted at or below it end instead of being let go.
  void EndLocksAt(std::string_view path) { ended_.emplace_back(path); }

  void Release() {
    if (auto r = std::exchange(release_, nullptr)) r(ended_);
    ended_.clear();
  }

 private:
  ReleaseFn release_;
  std::vector<std::string> ended_;
};

class LockSystem {
 public:
  virtual ~LockSystem() = default;

  // The bounds this manager keeps.
  virtual const LockLimits& Limits() const = 0;

  // Creates a lock and stores its token in *token. Refuses with kLocked
  // when (1) a lock with the same root exists, (2) the new lock has depth
  // infinity and some lock has its root at or below the new root, or (3) a
  // depth-infinity lock has its root at a proper ancestor of the new root;
  // with kOwnerTooLarge for an owner longer than the limit, and with
  // kTooManyLocks when clients already hold as many locks as it allows.
  virtual platform::Error Create(const LockDetails& details, std::string* token) = 0;

  // Replaces the duration of the lock with that token and restarts its
  // expiry from now; stores the lock's record in *details. Refuses with
  // kNoSuchLock when no lock has the token, kLocked when it is held.
  virtual platform::Error Refresh(std::string_view token, LockDuration duration,
                                  LockDetails* details) = 0;

  // Removes the lock with that token; the same refusals as Refresh.
  virtual platform::Error Unlock(std::string_view token) = 0;

  // The user who took the lock with that token (LockDetails::user); false
  // when no lock has it. A lock's user never changes.
  virtual bool UserOf(std::string_view token, std::string* user) = 0;

  // Decides whether a request may make its changes, in one step:
  // 1. With an If header, the first of the lists that is confirmed lets
  //    it on: a list is confirmed when its resource (or, without one, the
  //    destination) is covered by an unheld lock whose token it names,
  //    tokens tried in order, and the destination, when some lock covers
  //    it, is covered by an unheld lock it names too. None confirmed:
  //    kNotConfirmed.
  // 2. Every change that a lock covers, and with members every lock rooted
  //    below the change, must be a lock the confirmed list used or an
  //    unheld one whose token some list names (the submitted tokens);
  //    otherwise kLocked. A change no lock covers gets a temporary
  //    depth-zero lock, which takes the token counter's next value.
  // On success every lock used is held, and the temporary locks stand,
  // until *hold is released; the temporary locks end then. On refusal
  // nothing is held.
  virtual platform::Error Confirm(const Claim& claim, Hold* hold) = 0;

  // The locks that cover path (its own, or one of depth infinity on an
  // ancestor), nearest root first, without the temporary locks of
  // requests in progress.
  virtual std::vector<ActiveLock> Covering(std::string_view path) = 0;
  // The locks over folder and each of its members, read at one instant
  // (for a listing, one query where Covering would take one per entry).
  virtual ListingLocks CoveringListing(std::string_view folder) = 0;
  // False only when no client holds a lock, so that Covering would find
  // none whatever the path: a listing then asks nothing per entry.
  virtual bool MayCover() const { return true; }

  // Ends every lock rooted at or below path (a share that a reload
  // removed) but those a running request holds, which end as they would.
  virtual void EndBelow(std::string_view path) = 0;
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
std::unique_ptr<LockSystem> NewMemLS(Clock clock = platform::Now, LockLimits limits = {},
                                     TokenForm form = TokenForm::Counter);

}  // namespace webdav
