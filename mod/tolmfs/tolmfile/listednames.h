// The names of folders listed before, kept so that listing the same
// unchanged folder again costs one fstat instead of reading it whole.
//
// An entry holds the names of one settled version of a folder (version.h)
// in the order the listing gave them, and is used only while an fstat of
// the open folder shows that very version: adding, removing or renaming an
// entry moves the folder's modification and change times, a chmod, chown
// or ACL change its change time.
//
// Memory is bounded: each thread keeps at most kSlots folders of at most
// kMaxBytes of names (each name with one byte more), the least recently
// used one making room; a folder pushed out only costs one listing more.
//
// Thread safety: each thread has its own table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mod/tolmfs/tolmfile/version.h"

namespace tolmfile {

class ListedNames {
 public:
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  // The names kept for the folder at the local path, open as fd, when an
  // fstat of it now shows the version they were listed from: true with
  // them in *names. Otherwise false, with the version that fstat showed in
  // *seen (none when it failed) for Keep after the caller's own listing.
  static bool Find(int fd, const std::string& localPath, std::vector<std::string>* names,
                   Version* seen);

  // Keeps the names of a whole listing made after an fstat showed version
  // v of the folder; nothing unless v has settled.
  static void Keep(std::string_view localPath, const Version& v,
                   const std::vector<std::string>& names);

  // Drops every entry of the calling thread (tests).
  static void Clear();
};

}  // namespace tolmfile
