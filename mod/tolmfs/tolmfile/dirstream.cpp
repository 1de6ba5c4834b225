#include "mod/tolmfs/tolmfile/dirstream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mod/tolmfs/tolmfile/listednames.h"
#include "mod/tolmfs/tolmfile/localentry.h"
#include "mod/tolmfs/tolmfile/version.h"
#include "platform/path/path.h"

namespace tolmfile {

using tolmfs::Error;

void DirStream::Close() {
  if (dir_ != nullptr) {
    closedir(dir_);
    dir_ = nullptr;
  }
}

bool DirStream::open(int fd, const std::string& path, Error* err) {
  if (dir_ != nullptr) return true;
  // The stream gets a descriptor of its own so that the file stays the one
  // owner of fd.
  int dup = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    *err = Error::FromErrno("readdirent", path, fd < 0 ? EBADF : errno);
    return false;
  }
  dir_ = ::fdopendir(dup);
  if (dir_ == nullptr) {
    int e = errno;
    ::close(dup);
    *err = Error::FromErrno("readdirent", path, e);
    return false;
  }
  return true;
}

struct dirent* DirStream::next(const std::string& path, Error* err) {
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir_);
    if (ent == nullptr) {
      if (errno != 0) *err = Error::FromErrno("readdirent", path, errno);
      return nullptr;
    }
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") return ent;
  }
}

std::vector<std::string> DirStream::Names(int fd, const std::string& path, Error* err) {
  *err = {};
  std::vector<std::string> out;
  // A listing from the start of a folder whose very version was listed
  // before gives the same names in the same order.
  const bool whole = dir_ == nullptr;
  Version seen;
  if (whole && ListedNames::Find(fd, path, &out, &seen)) return out;
  if (!open(fd, path, err)) return out;
  int dfd = ::dirfd(dir_);
  bool probed = false;
  while (struct dirent* ent = next(path, err)) {
    std::string_view name = ent->d_name;
    if (!probed) {
      struct stat st;
      if (StatAt(dfd, ent->d_name, &st, 0) != 0 &&
          StatAt(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while we listed
        *err = Error::FromErrno("lstat", path::Join(path, name), errno);
        break;
      }
      probed = true;
    }
    out.emplace_back(name);
  }
  if (whole && !*err) ListedNames::Keep(path, seen, out);
  return out;
}

std::vector<tolmfs::EntryInfoPtr> DirStream::Readdir(int fd, const std::string& path, int count,
                                                     Error* err) {
  *err = {};
  std::vector<tolmfs::EntryInfoPtr> out;
  if (!open(fd, path, err)) return out;
  int dfd = ::dirfd(dir_);
  while (count <= 0 || int(out.size()) < count) {
    struct dirent* ent = next(path, err);
    if (ent == nullptr) break;
    std::string_view name = ent->d_name;
    struct stat st;
    if (StatAt(dfd, ent->d_name, &st, 0) != 0 &&
        StatAt(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we listed
      *err = Error::FromErrno("lstat", path::Join(path, name), errno);
      break;
    }
    out.push_back(std::make_shared<LocalEntryInfo>(std::string(name), st));
  }
  return out;
}

}  // namespace tolmfile
