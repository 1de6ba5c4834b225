// The content type sniffed from files whose extension names none, so that a
// photo browser's GETs and a file manager's listings do not read the first
// bytes of the same file on every request.
//
// Remembered for one settled version of one file (version.h) and found
// only for that version: whatever changes the content, or lands a new file
// on the name, gives another. Fixed size: a newer type replaces an older
// one in its slot, so memory stays bounded.
//
// Thread safety: shared by all requests, without a lock (a sequence count
// per slot).
#pragma once

#include <string>
#include <string_view>

#include "mod/tolmfs/tolmfile/version.h"

namespace tolmfile {

// The type remembered for exactly this version.
bool RememberedType(const Version& v, std::string* type);
// Remembers the type sniffed from the content of v; nothing when v has not
// settled.
void RememberType(const Version& v, std::string_view type);

}  // namespace tolmfile
