// The HTTP preconditions (If-Match, If-None-Match, If-Unmodified-Since) of
// the writing methods, evaluated against the resource a request changes, so
// that a client that asked to keep a version or not to replace a file is
// never told it succeeded when the condition did not hold.
//
// Thread safety: per request.
#pragma once

#include <string_view>

#include "mod/webdav/locksystem.h"
#include "mod/webdav/method.h"

namespace webdav {

// The refusal of a failed precondition: 412, "webdav: precondition failed".
Outcome PreconditionFailed();

// The first steps of a method that changes the request's own resource
// (with members: everything below it too): lock confirmation for it, then
// its preconditions. Status 0 when the method may go on, with *hold
// keeping what confirmation set up.
Outcome ConfirmTarget(const MethodCall& call, bool members, Hold* hold);

// Whether the request carries any precondition header.
bool HasPreconditions(const http::Request& r);

// Evaluates the preconditions against the resource at path (a path for
// the file system): status 0 when they hold, else 412 with "webdav:
// precondition failed". A missing resource fails If-Match and passes
// If-None-Match and If-Unmodified-Since.
// own, when given, is the file the request is writing: a path that already
// shows it (a file written in place) counts as unchanged.
Outcome CheckPreconditions(const MethodCall& call, std::string_view path,
                           const tolmfs::EntryInfo* own = nullptr);

}  // namespace webdav
