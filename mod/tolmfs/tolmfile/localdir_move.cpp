// LocalDir's renames: within one folder, replacing whatever the target
// holds, and between folders on different file systems.
#include <sys/stat.h>

#include <cerrno>

#include "mod/tolmfs/tolmfile/hiddenname.h"
#include "mod/tolmfs/tolmfile/localdir.h"

namespace tolmfile {

namespace {

constexpr std::string_view kMoveTag = "move";
constexpr std::string_view kReplaceTag = "replace";

}  // namespace

Error LocalDir::renamePaths(std::string_view oldName, const LocalDir& to, std::string_view newName,
                            bool replacing, std::string* oldPath, std::string* newPath) const {
  Error err;
  *oldPath = Resolve(oldName, &err);
  if (err) return err;
  *newPath = to.Resolve(newName, &err);
  if (err) return err;
  if (IsRoot(*oldPath) || to.IsRoot(*newPath)) return Error::Of(tolmfs::InvalidArgument);
  // An existing directory is never replaced by a plain rename, whatever it
  // holds (the system alone would replace an empty one).
  struct stat st;
  if (!replacing && ::lstat(newPath->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Error::FromErrno2("rename", *oldPath, *newPath, EEXIST);
  }
  return {};
}

Error LocalDir::Rename(const RequestContext& ctx, std::string_view oldName,
                       std::string_view newName) {
  forget(ctx);
  std::string oldPath, newPath;
  if (Error err = renamePaths(oldName, *this, newName, false, &oldPath, &newPath)) return err;
  if (ops.rename(oldPath.c_str(), newPath.c_str()) != 0) {
    return Error::FromErrno2("rename", oldPath, newPath, errno);
  }
  return {};
}

Error LocalDir::Replace(const RequestContext& ctx, std::string_view oldName,
                        std::string_view newName, Error* leftover) {
  forget(ctx);
  *leftover = {};
  std::string oldPath, newPath;
  if (Error err = renamePaths(oldName, *this, newName, true, &oldPath, &newPath)) return err;
  if (int errnum = putOver(oldPath, newPath, leftover))
    return Error::FromErrno2("rename", oldPath, newPath, errnum);
  return {};
}

int LocalDir::putOver(const std::string& from, const std::string& to, Error* leftover) const {
  *leftover = {};
  struct stat fromSt, toSt;
  if (::lstat(from.c_str(), &fromSt) != 0) return errno;
  // A file or a link takes the place of a file or a link in one rename.
  if (::lstat(to.c_str(), &toSt) != 0 || (!S_ISDIR(fromSt.st_mode) && !S_ISDIR(toSt.st_mode)))
    return ops.rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;

  // A directory on either side, which no rename replaces. The entry waits
  // beside `to`, then the two swap names, so that the old entry ends under
  // the hidden name and leaves no trace if it cannot be removed.
  const std::string aside = HiddenNameBeside(to, kReplaceTag);
  if (ops.rename(from.c_str(), aside.c_str()) != 0) return errno;
  std::string old = aside;
  if (ops.exchange(aside.c_str(), to.c_str()) != 0) {
    int errnum = errno;
    if (errnum == ENOENT && ops.rename(aside.c_str(), to.c_str()) == 0) return 0;  // `to` went
    if (errnum == EINVAL || errnum == ENOSYS) {
      // No exchange on this file system: the old entry steps aside first.
      old = HiddenNameBeside(to, kReplaceTag);
      if (ops.rename(to.c_str(), old.c_str()) != 0) {
        errnum = errno;
      } else if (ops.rename(aside.c_str(), to.c_str()) != 0) {
        errnum = errno;
        ops.rename(old.c_str(), to.c_str());
      } else {
        errnum = 0;
      }
    }
    if (errnum != 0) {
      ops.rename(aside.c_str(), from.c_str());
      return errnum;
    }
  }
  *leftover = RemoveTree(old);
  return 0;
}

Error LocalDir::MoveTo(const RequestContext& ctx, std::string_view oldName, const LocalDir& to,
                       std::string_view newName, Error* leftover) const {
  forget(ctx);
  std::string oldPath, newPath;
  if (Error err = renamePaths(oldName, to, newName, leftover != nullptr, &oldPath, &newPath))
    return err;
  int errnum = 0;
  if (leftover != nullptr) {
    errnum = putOver(oldPath, newPath, leftover);
  } else if (ops.rename(oldPath.c_str(), newPath.c_str()) != 0) {
    errnum = errno;
  }
  if (errnum == 0) return {};
  if (errnum != EXDEV) return Error::FromErrno2("rename", oldPath, newPath, errnum);

  // Another file system: copy beside the target, put it in place, then drop
  // the source. Until then nothing at either name has changed.
  std::string temp = HiddenNameBeside(newPath, kMoveTag);
  if (Error err = CopyTree(oldPath, temp, ops)) return err;
  errnum = 0;
  if (leftover != nullptr) {
    errnum = to.putOver(temp, newPath, leftover);
  } else if (to.ops.rename(temp.c_str(), newPath.c_str()) != 0) {
    errnum = errno;
  }
  if (errnum != 0) {
    RemoveTree(temp);
    return Error::FromErrno2("rename", oldPath, newPath, errnum);
  }
  return RemoveTree(oldPath);
}

}  // namespace tolmfile
