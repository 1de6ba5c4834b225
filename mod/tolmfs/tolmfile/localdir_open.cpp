// LocalDir's opens: read-only ones served from the request's memo where
// they can be, and uploads written aside and put in place at Close.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "mod/tolmfs/tolmfile/localdir.h"
#include "mod/tolmfs/tolmfile/localfile.h"
#include "mod/tolmfs/tolmfile/readmemo.h"
#include "mod/tolmfs/tolmfile/readonlyfile.h"
#include "mod/tolmfs/tolmfile/smallfiles.h"
#include "mod/tolmfs/tolmfile/uploadfile.h"
#include "mod/tolmfs/tolmfile/version.h"

namespace tolmfile {

namespace {

// The flags whose meaning for a file written aside is known; any other
// (O_SYNC, O_NOFOLLOW, O_DIRECTORY, ...) keeps the in-place open.
constexpr OpenFlags kAsideFlags = O_ACCMODE | O_CREAT | O_TRUNC | O_EXCL | O_APPEND | O_CLOEXEC;

// Whether the open replaces the whole file: writing, creating, truncating.
bool writesWholeFile(OpenFlags flag) {
  int access = flag & O_ACCMODE;
  return (access == O_WRONLY || access == O_RDWR) && (flag & O_CREAT) && (flag & O_TRUNC) &&
         (flag & ~kAsideFlags) == 0;
}

// An unnamed file gets its name through /proc/self/fd. Without /proc (some
// containers), or where the process may not search it (after it changed
// its user without a new exec), files are written in place. Asked on
// every open, since the answer can change while the server runs.
bool canNameUnnamedFiles() {
  return ::faccessat(AT_FDCWD, "/proc/self/fd", X_OK, AT_EACCESS) == 0;
}

std::string parentOf(const std::string& p) {
  std::size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// The links the kernel follows in a row before it gives up (ELOOP).
constexpr int kMaxLinks = 40;

// The name a chain of symbolic links from p ends at, where that name does
// not exist: what an open with O_CREAT would create. Each target is read
// as the kernel reads it, a relative one from its link's folder, and is
// joined without cleaning (".." after a linked folder is that folder's own
// parent). False for a loop or a link that cannot be read.
bool danglingTarget(const std::string& p, std::string* at) {
  std::string cur = p;
  char target[PATH_MAX];
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    ssize_t n = ::readlink(cur.c_str(), target, sizeof target);
    // Not a link (something appeared meanwhile), or unreadable.
    if (n < 0) return false;
    if (n == 0 || std::size_t(n) == sizeof target) return false;
    std::string next(target, std::size_t(n));
    if (next.front() != '/') {
      std::string dir = parentOf(cur);
      next = (dir == "/" ? dir : dir + "/") + next;
    }
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      *at = std::move(next);
      return true;
    }
    cur = std::move(next);
  }
  return false;
}

// The name of the regular file open as fd, whose fstat is st: the
// kernel's own name for it, provided that name still holds that file.
bool openedName(int fd, const struct stat& st, std::string* at) {
  char name[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), name, sizeof name);
  if (n <= 0 || std::size_t(n) == sizeof name || name[0] != '/') return false;
  struct stat now;
  std::string found(name, std::size_t(n));
  if (::lstat(found.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino)
    return false;
  *at = std::move(found);
  return true;
}

}  // namespace

DavFilePtr LocalDir::OpenFile(const RequestContext& ctx, std::string_view name, OpenFlags flag,
                              FileMode perm, Error* err) {
  std::string p = Resolve(name, err);
  if (*err) return nullptr;
  if (flag == O_RDONLY) return OpenResolved(ctx, std::move(p), err);
  forget(ctx);
  if (writesWholeFile(flag)) {
    DavFilePtr aside = openAside(p, flag, perm, err);
    if (aside || *err) return aside;
  }
  // A named pipe would block the thread in open until a writer came, and
  // with it every connection of its loop: nothing opens blocking. Regular
  // files get ordinary blocking reads and writes back.
  int fd = ::open(p.c_str(), flag | O_CLOEXEC | O_NONBLOCK, mode_t(perm & tolmfs::ModePerm));
  if (fd < 0) {
    *err = Error::FromErrno("open", p, errno);
    return nullptr;
  }
  struct stat st;
  if ((flag & O_NONBLOCK) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<LocalFile>(fd, std::move(p));
}

DavFilePtr LocalDir::OpenResolved(const RequestContext& ctx, std::string p, Error* err) {
  *err = {};
  LocalMemo* memo = LocalMemo::Of(ctx);
  if (memo != nullptr) {
    LocalMemo::Kept k;
    if (memo->Take(p, &k)) {
      if (!k.moved || ::lseek(k.fd, 0, SEEK_SET) == 0)
        return std::make_unique<ReadOnlyFile>(k.fd, std::move(p), k.st, k.version, k.nonblock,
                                              false, memo);
      ::close(k.fd);
    }
    // This request's Stat has just seen a version of the file that opened
    // before: the open waits until something is read.
    Version v;
    if (const struct stat* st = memo->StatOf(p, &v); st != nullptr && OpenedBefore(v))
      return std::make_unique<ReadOnlyFile>(-1, std::move(p), *st, v, false, false, memo);
    // A small file sent before: one stat shows whether the kept bytes are
    // still the file's, and a version covers what the open's permission
    // check reads, as OpenedBefore's does.
    struct stat st;
    if (SmallFiles::Bytes bytes = SmallFiles::Find(p, &st, &v); bytes != nullptr)
      return std::make_unique<ReadOnlyFile>(std::move(p), st, v, std::move(bytes), memo);
  }
  // A named pipe would block the thread in open until a writer came, and
  // with it every connection of its loop: nothing opens blocking. A
  // regular file is made blocking before its first read or write.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *err = Error::FromErrno("open", p, errno);
    return nullptr;
  }
  const int64_t clock = ClockSec();
  struct stat st;
  if (StatFd(fd, &st) != 0) return std::make_unique<LocalFile>(fd, std::move(p));
  const Version v(st, clock);
  NoteOpened(st, v);
  return std::make_unique<ReadOnlyFile>(fd, std::move(p), st, v, S_ISREG(st.st_mode), false, memo);
}

DavFilePtr LocalDir::openAside(const std::string& p, OpenFlags flag, FileMode perm,
                               Error* err) const {
  if (!canNameUnnamedFiles()) return nullptr;
  // Every refusal below is what the in-place open would answer at this
  // instant. Answered here rather than left to that open: between the two,
  // another request may make the folder again, or put a file where a
  // folder was, and the open would then truncate and write in place what
  // readers see.
  //
  // Where the upload is put in place: p, or for a symbolic link the name
  // the link leads to, so that the link stays a link.
  std::string at = p;
  struct stat old;
  bool replacing = false;
  if (::lstat(p.c_str(), &old) == 0) {
    // Existence under O_EXCL comes first, as in the open.
    if (flag & O_EXCL) {
      *err = Error::FromErrno("open", p, EEXIST);
      return nullptr;
    }
    const bool link = S_ISLNK(old.st_mode);
    // Following the link with stat obeys the kernel's rules on links as
    // the open would (a loop, a link another user put into a shared
    // folder): refused there, the in-place open answers.
    if (link && ::stat(p.c_str(), &old) != 0) {
      if (errno != ENOENT || !danglingTarget(p, &at)) return nullptr;
    } else if (S_ISDIR(old.st_mode)) {
      *err = Error::FromErrno("open", p, EISDIR);
      return nullptr;
    } else if (!S_ISREG(old.st_mode)) {
      return nullptr;  // a pipe, device or socket: the in-place open serves or refuses it
    } else {
      // May the file be written? The probe fails exactly where the
      // in-place open would, with the same error; it neither truncates
      // nor blocks.
      int probe = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (probe >= 0) {
        const bool found = ::fstat(probe, &old) == 0 && (!link || openedName(probe, old, &at));
        ::close(probe);
        if (!found) return nullptr;
        replacing = true;
      } else if (errno != ENOENT || link) {
        if (errno != ENOENT) *err = Error::FromErrno("open", p, errno);
        return nullptr;
      }
      // ENOENT: removed meanwhile, so the upload makes a new file.
    }
  } else if (errno != ENOENT) {
    // A parent that is a file, a loop of links, a name too long, a folder
    // that may not be searched.
    *err = Error::FromErrno("open", p, errno);
    return nullptr;
  }

  int fd = ::open(parentOf(at).c_str(), (flag & (O_ACCMODE | O_APPEND)) | O_TMPFILE | O_CLOEXEC,
                  mode_t(perm & tolmfs::ModePerm));
  if (fd < 0) {
    // Where no unnamed file can be made (a kernel or file system without
    // them, a folder this process may not write), the in-place open
    // answers; anything else is the answer (the folder gone, also the one
    // removed just after its lookup, which gives EPERM; no space).
    const int e = errno;
    if (e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == EACCES || e == EROFS) return nullptr;
    *err = Error::FromErrno("open", p, e);
    return nullptr;
  }
  if (replacing) {
    // The new file stands in for the old one: same owner, group and
    // permission bits (set-id bits are not carried onto new content). A
    // server that may not give away ownership writes in place instead.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 ||
        ::fchmod(fd, old.st_mode & tolmfs::ModePerm) != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  Placement::Kind kind = Placement::Kind::kCreate;
  if (replacing) kind = Placement::Kind::kReplace;
  if (flag & O_EXCL) kind = Placement::Kind::kCreateExclusive;
  return std::make_unique<UploadFile>(fd, p, Placement{kind, ops.rename, std::move(at)});
}

}  // namespace tolmfile
