// The content of small files a GET sent, kept so that the next GET of the
// same unchanged file costs one stat instead of an open, a read and a close.
//
// An entry holds one settled version of the file (version.h) and is used
// only while a stat by path shows that very version: a write, truncation,
// rename over it, chmod, chown or ACL change gives another.
//
// Memory is bounded: each thread keeps at most kSlots files of at most
// kMaxBytes, and an entry pushed out only costs one open more.
//
// Thread safety: each thread has its own table. Bytes handed out stay
// valid as long as the caller holds them, whatever the table does later.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "mod/tolmfs/tolmfile/version.h"

namespace tolmfile {

class SmallFiles {
 public:
  static constexpr std::size_t kSlots = 32;
  static constexpr std::size_t kMaxBytes = 16 * 1024;
  using Bytes = std::shared_ptr<const std::string>;

  // Whether the file that st shows, as version v, may be kept.
  static bool Keepable(const struct stat& st, const Version& v);

  // The bytes kept for the local path when a stat of it now shows the
  // version they were read from, with that stat in *st and its version in
  // *v; nullptr otherwise (nothing kept, the file changed, or the stat
  // failed: the caller opens as it would have).
  static Bytes Find(const std::string& localPath, struct stat* st, Version* v);

  // Keeps the bytes read from version v of the file at the local path.
  static void Keep(std::string_view localPath, const Version& v, Bytes bytes);

  // Drops every entry of the calling thread (tests).
  static void Clear();
};

}  // namespace tolmfile
