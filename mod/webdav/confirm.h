// Lock confirmation: the one step every modifying method takes before it
// does any work. It decides, from the request's If header and the locks in
// force, whether the request may touch the resources it names (its source,
// its destination, or both) and sets up what protects that work: temporary
// depth-zero locks when the request names no lock, or the confirming locks
// held while it runs.
//
// The policy lives here; the locks themselves live behind LockSystem.
//
// Thread safety: per request; the lock manager serialises its operations.
#pragma once

#include <optional>
#include <string_view>

#include "mod/webdav/locksystem.h"
#include "mod/webdav/method.h"

namespace webdav {

// Confirms the request's locks for source and destination (URL paths;
// std::nullopt: the method names none). On success returns status 0 and
// *hold keeps what confirmation set up until it is released, which the
// method lets happen when its handling returns (or earlier, before it
// writes an answer of its own). On refusal returns 400, 412, 423, 500, or
// 503 when the lock manager's store cannot be reached, with the error, and
// nothing is held.
// The answer to a failure of the lock manager itself, other than its
// refusals: 503 while its store cannot be reached (the request may be tried
// again later), else 500.
Outcome LockManagerFailure(const platform::Error& err);

Outcome ConfirmLocks(const MethodCall& call, std::optional<std::string_view> source,
                     std::optional<std::string_view> destination, Hold* hold);

}  // namespace webdav
