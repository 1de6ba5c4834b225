// The sniffed content type of files whose extension names none, so that a
// photo browser's GETs and a file manager's listings do not read the first
// bytes of the same file on every request.
//
// Remembered for one exact version of one file: device, inode, size,
// modification time and change time (any write, truncation or rename onto
// the name changes one of them). An entry without that identity (the share
// root, file systems that report no change time) is never remembered. Fixed size: a newer type
// replaces an older one in its slot, so memory stays bounded.
//
// Thread safety: shared by all requests, without a lock (a sequence count
// per slot).
#pragma once

#include <string>
#include <string_view>

#include "mod/tolmfs/typedef.h"

namespace webdav {

bool RememberedType(const tolmfs::EntryInfo& info, std::string* type);
void RememberType(const tolmfs::EntryInfo& info, std::string_view type);

}  // namespace webdav
