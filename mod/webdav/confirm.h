// Lock confirmation: the one step every modifying method takes before it
// does any work. It decides, from the request's If header and the locks in
// force, whether the request may make its changes, and sets up what
// protects that work: the locks whose tokens the request submitted, held
// while it runs, and temporary depth-zero locks on what no lock covers.
//
// The rule, in order:
// 1. A malformed If header is refused (400).
// 2. With an If header, its lists are tried in order; a tagged list whose
//    URL is no URL or names another host is skipped. A list is confirmed
//    when its resource (its tag's, else the request's source; for COPY,
//    which has none, the destination) is covered by an unheld lock whose
//    token it names, and the destination, when it is locked, is covered by
//    one it names as well. No list confirmed: 412.
// 3. Every resource the method changes that is locked must be covered by a
//    lock whose token the header names (in any list that applies), and so
//    must every lock below a collection that the method removes or
//    replaces whole; otherwise 423, with or without an If header. What is
//    not locked gets a temporary lock.
// Paths are resources as Config::resourceOf names them, so that every
// spelling of one resource meets the same locks.
//
// The policy lives here; the locks themselves live behind LockSystem.
//
// Thread safety: per request; the lock manager serialises its operations.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "mod/webdav/locksystem.h"
#include "mod/webdav/method.h"

namespace webdav {

// The answer to a failure of the lock manager itself, other than its
// refusals: 503 while its store cannot be reached (the request may be tried
// again later), else 500.
Outcome LockManagerFailure(const platform::Error& err);

// Confirms the request's locks. source is the resource an untagged list
// speaks of (std::nullopt for COPY), destination that of COPY and MOVE;
// changes are what the method changes, the source's first. On success
// returns status 0 and *hold keeps what confirmation set up until it is
// released, which the method lets happen when its handling returns (or
// earlier, before it writes an answer of its own). On refusal returns 400,
// 412, 423, 500, or 503 when the lock manager's store cannot be reached,
// with the error, and nothing is held.
//
// A lock belongs to the user who took it: another user's token counts as
// no token, and a request refused while it presented one answers 423.
Outcome ConfirmLocks(const MethodCall& call, std::optional<std::string_view> source,
                     std::optional<std::string_view> destination, std::vector<Change> changes,
                     Hold* hold);

// Whether token names a lock that another user than the request's caller
// took. False without users (no caller, or one whose users are not
// configured), for a lock taken by nobody signed in (before users were
// configured), and for a token that names no lock.
bool OthersLock(const MethodCall& call, std::string_view token);

}  // namespace webdav
