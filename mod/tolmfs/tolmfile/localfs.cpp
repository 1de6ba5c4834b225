/*
 * Serves one local folder by turning each name into a path with Resolve and making the system call
 * on that path; a failed call's errno becomes an Error that names the operation and the path.
 * Rename and MoveTo share the checks in renamePaths and both try ops.rename first. Only MoveTo
 * goes on to copy the tree, and only when that rename answers EXDEV.
 */
#include "mod/tolmfs/tolmfile/localfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "mod/tolmfs/tolmfile/localfile.h"
#include "platform/path/path.h"

namespace tolmfile {

namespace {

std::atomic<uint64_t> moveCounter{0};

// A name beside target that no client sees in a listing it expects to
// keep: hidden, and unique within this process.
std::string tempBeside(const std::string& target) {
  // "/srv/web/a.txt" gives "/srv/web/". Without a slash, npos + 1 wraps to 0 and dir is empty, so
  // the name lies in the working directory, as target does.
  std::string dir = target.substr(0, target.find_last_of('/') + 1);
  // The process id keeps servers sharing a folder apart, the counter keeps threads apart.
  return dir + ".tolmfs-move-" + std::to_string(::getpid()) + "-" +
         std::to_string(moveCounter.fetch_add(1)) + "-" + path::Base(target);
}

}  // namespace

LocalDir::LocalDir(std::string root)
    : ops(RealSysOps()), root_(path::Clean(root.empty() ? std::string(".") : root)) {}

std::string LocalDir::Resolve(std::string_view name, Error* err) const {
  *err = {};
  // c_str() would end at the NUL, so "a\0b" would silently reach "a".
  if (name.find('\0') != std::string_view::npos) {
    *err = Error::Of(tolmfs::NotFound);
    return {};
  }
  // The slash must be in front before cleaning: "../x" becomes "/../x" and then "/x".
  std::string cleaned =
      !name.empty() && name.front() == '/' ? path::Clean(name) : path::Clean("/" + std::string(name));
  // Both halves are clean and the name is rooted, so joining them needs no
  // second cleaning pass.
  if (cleaned == "/") return root_;
  // Plain joining would give "//b" here.
  if (root_ == "/") return cleaned;
  // "/b/c" becomes "b/c", relative to the working directory.
  if (root_ == ".") return cleaned.substr(1);
  return root_ + cleaned;
}

Error LocalDir::Mkdir(const RequestContext&, std::string_view name, FileMode perm) {
  Error err;
  std::string p = Resolve(name, &err);
  if (err) return err;
  if (::mkdir(p.c_str(), mode_t(perm & tolmfs::ModePerm)) != 0)
    return Error::FromErrno("mkdir", p, errno);
  return {};
}

DavFilePtr LocalDir::OpenFile(const RequestContext&, std::string_view name, OpenFlags flag,
                              FileMode perm, Error* err) {
  std::string p = Resolve(name, err);
  if (*err) return nullptr;
  int fd = ::open(p.c_str(), flag | O_CLOEXEC, mode_t(perm & tolmfs::ModePerm));
  if (fd < 0) {
    *err = Error::FromErrno("open", p, errno);
    return nullptr;
  }
  // The default placement is kInPlace, so Close has nothing to link or rename.
  return std::make_unique<LocalFile>(fd, std::move(p));
}

Error LocalDir::RemoveAll(const RequestContext&, std::string_view name) {
  Error err;
  std::string p = Resolve(name, &err);
  if (err) return err;
  // Tested after resolving, so "", "/" and "a/.." are all refused.
  if (IsRoot(p)) return Error::Of(tolmfs::InvalidArgument);
  return RemoveTree(p);
}

tolmfs::EntryInfoPtr LocalDir::Stat(const RequestContext&, std::string_view name, Error* err) {
  std::string p = Resolve(name, err);
  if (*err) return nullptr;
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    *err = Error::FromErrno("stat", p, errno);
    return nullptr;
  }
  return std::make_shared<LocalEntryInfo>(path::Base(p), st);
}

Error LocalDir::renamePaths(std::string_view oldName, const LocalDir& to, std::string_view newName,
                            std::string* oldPath, std::string* newPath) const {
  Error err;
  *oldPath = Resolve(oldName, &err);
  if (err) return err;
  *newPath = to.Resolve(newName, &err);
  if (err) return err;
  if (IsRoot(*oldPath) || to.IsRoot(*newPath)) return Error::Of(tolmfs::InvalidArgument);
  // An existing directory is never replaced, whatever it holds (the system
  // alone would replace an empty one).
  struct stat st;
  // lstat does not follow links, so a link to a directory passes this check. A failing lstat,
  // usual for a free name, passes too.
  if (::lstat(newPath->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Error::FromErrno2("rename", *oldPath, *newPath, EEXIST);
  }
  return {};
}

Error LocalDir::Rename(const RequestContext&, std::string_view oldName, std::string_view newName) {
  std::string oldPath, newPath;
  if (Error err = renamePaths(oldName, *this, newName, &oldPath, &newPath)) return err;
  if (ops.rename(oldPath.c_str(), newPath.c_str()) != 0) {
    return Error::FromErrno2("rename", oldPath, newPath, errno);
  }
  return {};
}

Error LocalDir::MoveTo(const RequestContext&, std::string_view oldName, const LocalDir& to,
                       std::string_view newName) const {
  std::string oldPath, newPath;
  if (Error err = renamePaths(oldName, to, newName, &oldPath, &newPath)) return err;
  if (ops.rename(oldPath.c_str(), newPath.c_str()) == 0) return {};
  // Kept at once, before a later call can overwrite errno.
  int errnum = errno;
  if (errnum != EXDEV) return Error::FromErrno2("rename", oldPath, newPath, errnum);

  // Another file system: copy beside the target, swap it in, then drop the
  // source. Until the swap nothing at either name has changed.
  std::string temp = tempBeside(newPath);
  if (Error err = CopyTree(oldPath, temp, ops)) return err;
  if (::rename(temp.c_str(), newPath.c_str()) != 0) {
    errnum = errno;
    RemoveTree(temp);
    return Error::FromErrno2("rename", oldPath, newPath, errnum);
  }
  // The copy is already at newPath, so an error from here means the source may remain, not that
  // the move was undone.
  return RemoveTree(oldPath);
}

}  // namespace tolmfile
