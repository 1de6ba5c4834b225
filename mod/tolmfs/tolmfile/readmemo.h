// What the local folders remember of read-only opens, so that a PROPFIND
// that looks up an entry and then opens it three times (names, values,
// content type) asks the disk once, and a GET once for its open.
//
// Within one request (LocalMemo): the entry the last Stat found, and the
// last read-only descriptor a file gave back at Close. Both go with the
// request; any write, removal, rename or directory creation through the
// request forgets them first.
//
// Across requests (OpenedBefore, NoteOpened): that a read-only open of one
// settled version of a file (version.h) succeeded. It stands in for a new
// open only where this request's own Stat shows that very version: the
// type, permission bits, owner, group and change time that the open's
// permission check reads are part of it (a chmod, chown or ACL change
// moves the change time). A refusal that the open would give now is
// therefore never skipped, and what the file holds is always read afresh.
//
// Nothing is remembered when memos are off (MemosOn): Of gives no memo.
//
// Thread safety: a LocalMemo belongs to its request; the table across
// requests is shared and taken without a lock (a sequence count per
// slot).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "mod/tolmfs/fastpaths.h"
#include "mod/tolmfs/tolmfile/version.h"
#include "mod/tolmfs/typedef.h"

namespace tolmfile {

class LocalMemo final : public tolmfs::RequestMemo {
 public:
  LocalMemo() = default;
  ~LocalMemo() override;  // closes the kept descriptor
  LocalMemo(const LocalMemo&) = delete;
  LocalMemo& operator=(const LocalMemo&) = delete;

  // The request's memo, made on first use; nullptr when the request keeps
  // none.
  static LocalMemo* Of(const tolmfs::RequestContext& ctx);

  // clockSec: ClockSec() as read before the stat.
  void NoteStat(std::string_view localPath, const struct stat& st, int64_t clockSec);
  // The entry that this request's last Stat found at the path, or nullptr;
  // *version: the version it showed.
  const struct stat* StatOf(std::string_view localPath, Version* version) const;

  struct Kept {
    int fd = -1;
    struct stat st {};
    Version version;        // of st
    bool nonblock = false;  // still opened non-blocking (a regular file)
    bool moved = false;     // its position is not at the start
  };
  // Takes over fd; a descriptor kept before is closed.
  void Keep(std::string_view localPath, const Kept& kept);
  // Hands the descriptor kept for the path over to the caller.
  bool Take(std::string_view localPath, Kept* out);
  // Looks a direct child of the kept directory up relative to it (a walk
  // lists a folder, then looks up each entry), following links like
  // stat(2). False when no kept directory is the path's parent.
  bool StatInKeptDir(const std::string& localPath, struct stat* st, int* errnum) const;

  // Drops what was remembered: the request is about to change the disk.
  void Forget();

 private:
  void closeKept();

  std::string statPath_;
  struct stat st_ {};
  Version version_;
  bool hasStat_ = false;
  std::string keptPath_;
  Kept kept_;
};

// Whether a read-only open of this very version has succeeded.
bool OpenedBefore(const Version& v);
// Remembers that a read-only open of the file st shows, as version v,
// succeeded; nothing when v has not settled.
void NoteOpened(const struct stat& st, const Version& v);
// Whether a descriptor of this kind of file may be kept and used again.
inline bool Reusable(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

}  // namespace tolmfile
