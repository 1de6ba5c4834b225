/*
 * Turns request names into paths under one folder and runs mkdir, tree removal and stat on them.
 * An operation ends early when Resolve refuses its name. The two that change the disk drop the
 * request's memo before anything else, even if they then fail, while stat asks the memo first and
 * records a successful result there.
 */
#include "mod/tolmfs/tolmfile/localdir.h"

#include <sys/stat.h>

#include <cerrno>

#include "mod/tolmfs/tolmfile/localentry.h"
#include "mod/tolmfs/tolmfile/readmemo.h"
#include "mod/tolmfs/tolmfile/version.h"
#include "platform/path/path.h"

namespace tolmfile {

LocalDir::LocalDir(std::string root)
    : ops(RealSysOps()), root_(path::Clean(root.empty() ? std::string(".") : root)) {}

std::string LocalDir::Resolve(std::string_view name, Error* err) const {
  *err = {};
  if (name.find('\0') != std::string_view::npos) {
    *err = Error::Of(tolmfs::NotFound);
    return {};
  }
  // Declared outside the branch because name becomes a view into it and is still read further
  // down.
  std::string rooted;
  if (name.empty() || name.front() != '/') {
    rooted.reserve(name.size() + 1);
    rooted.assign("/").append(name);
    name = rooted;
  }
  // The local path is made in one buffer, the folder then the cleaned name:
  // a name can be as long as a request line. Both halves are clean and the
  // name is rooted, so joining them needs no second cleaning pass.
  const bool joined = root_ != "/" && root_ != ".";
  std::string local;
  local.reserve((joined ? root_.size() : 0) + name.size());
  if (joined) local.append(root_);
  const std::size_t start = local.size();
  path::AppendClean(local, name);
  // A name that cleans to "/" means the folder itself; returning root_ unchanged lets IsRoot work
  // by plain string equality.
  if (std::string_view(local).substr(start) == "/") return root_;
  // With root ".", "/a/b" becomes the relative "a/b"; with root "/", it stays absolute.
  if (root_ == ".") local.erase(0, 1);
  return local;
}

void LocalDir::forget(const RequestContext& ctx) {
  if (LocalMemo* memo = LocalMemo::Of(ctx)) memo->Forget();
}

Error LocalDir::Mkdir(const RequestContext& ctx, std::string_view name, FileMode perm) {
  forget(ctx);
  Error err;
  std::string p = Resolve(name, &err);
  if (err) return err;
  if (::mkdir(p.c_str(), mode_t(perm & tolmfs::ModePerm)) != 0)
    return Error::FromErrno("mkdir", p, errno);
  return {};
}

Error LocalDir::RemoveAll(const RequestContext& ctx, std::string_view name) {
  forget(ctx);
  Error err;
  std::string p = Resolve(name, &err);
  if (err) return err;
  if (IsRoot(p)) return Error::Of(tolmfs::InvalidArgument);
  return RemoveTree(p);
}

tolmfs::EntryInfoPtr LocalDir::Stat(const RequestContext& ctx, std::string_view name, Error* err) {
  std::string p = Resolve(name, err);
  if (*err) return nullptr;
  return StatResolved(ctx, p, err);
}

tolmfs::EntryInfoPtr LocalDir::StatResolved(const RequestContext& ctx, const std::string& p,
                                            Error* err) {
  *err = {};
  struct stat st;
  LocalMemo* memo = LocalMemo::Of(ctx);
  // Read before the stat, so the clock handed to NoteStat is not taken later than the state it
  // describes.
  const int64_t clock = memo != nullptr ? ClockSec() : 0;
  int errnum = 0;
  // When StatInKeptDir returns true the memo has answered, a failure included, through errnum;
  // otherwise the path is looked up here.
  if (memo == nullptr || !memo->StatInKeptDir(p, &st, &errnum))
    errnum = StatPath(p.c_str(), &st) == 0 ? 0 : errno;
  if (errnum != 0) {
    *err = Error::FromErrno("stat", p, errnum);
    return nullptr;
  }
  if (memo != nullptr) memo->NoteStat(p, st, clock);
  return std::make_shared<LocalEntryInfo>(path::Base(p), st);
}

}  // namespace tolmfile
