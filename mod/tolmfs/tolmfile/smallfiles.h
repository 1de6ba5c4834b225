// The content of small files a GET sent, kept so that the next GET of the
// same unchanged file costs one stat instead of an open, a read and a close.
//
// An entry is used only while a stat by path shows the file unchanged in
// everything that keys it: device, inode, size, type and permission bits,
// owner, group, modification and change time (a write, truncation,
// rename over it, chmod, chown or ACL change moves one of them). A file
// changed within the last second is not kept: on a file system with
// coarse timestamps, a second write in the same clock tick could leave
// every key as it was.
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

namespace tolmfile {

class SmallFiles {
 public:
  static constexpr std::size_t kSlots = 32;
  static constexpr std::size_t kMaxBytes = 16 * 1024;
  using Bytes = std::shared_ptr<const std::string>;

  // Whether a file as st shows it may be kept (nowSec: the current time).
  static bool Keepable(const struct stat& st, int64_t nowSec);

  // The bytes kept for the local path when a stat of it now shows the file
  // unchanged, with that stat in *st; nullptr otherwise (nothing kept, the
  // file changed, or the stat failed: the caller opens as it would have).
  static Bytes Find(const std::string& localPath, struct stat* st);

  // Keeps the bytes read from the file that st describes (as opened).
  static void Keep(std::string_view localPath, const struct stat& st, Bytes bytes);

  // Drops every entry of the calling thread (tests).
  static void Clear();
};

}  // namespace tolmfile
