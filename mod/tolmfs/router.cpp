#include "mod/tolmfs/router.h"

#include "mod/tolmfs/tolmfs.h"
#include "platform/path/path.h"

namespace tolmfs {

namespace {

// The trace texts of the root router.
constexpr std::string_view kMkdir = "Mkdir called to ";
constexpr std::string_view kOpenFile = "OpenFile called to ";
constexpr std::string_view kRemoveAll = "RemoveAll called to ";
constexpr std::string_view kRenameFrom = "Rename called from ";
constexpr std::string_view kRenameTo = " to ";
constexpr std::string_view kStat = "Stat called to ";
constexpr std::string_view kRequesting = "Requesting Root Path: ";
constexpr std::string_view kTarget = "Target Worker: ";

std::string join(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string s;
  s.reserve(n);
  for (std::string_view p : parts) s.append(p);
  return s;
}

// The share root: a path whose base name is "/", that is one made only of
// slashes.
bool isShareRoot(std::string_view p) {
  return !p.empty() && p.find_first_not_of('/') == std::string_view::npos;
}

// A trace line built in a buffer of the thread's own: a deep walk writes
// many lines, and none of them needs an allocation. The view is valid until
// the next call on the same thread.
std::string_view line(std::initializer_list<std::string_view> parts) {
  thread_local std::string buf;
  buf.clear();
  for (std::string_view p : parts) buf.append(p);
  return buf;
}

}  // namespace

std::string RootRouter::fixpath(std::string_view name) const {
  if (name.empty() || name == pathPrefix) return "/";
  if (name.starts_with(pathPrefix)) name.remove_prefix(pathPrefix.size());
  if (name.empty() || name.front() != '/') return join({"/", name});
  return std::string(name);
}

std::string RootRouter::GetRootDir(std::string_view name) {
  if (name.empty() || name == "/") return "/";
  // Names from fixpath are rooted; a bare name is read as rooted too, so
  // its first segment is the root folder.
  std::string cleaned = name.front() == '/' ? path::Clean(name) : path::Clean(join({"/", name}));
  std::string_view rest = std::string_view(cleaned).substr(1);
  std::string reqRootPath = join({"/", rest.substr(0, rest.find('/'))});
  trace(line({kRequesting, " ", reqRootPath}));
  if (reqRootPath.ends_with('/')) reqRootPath.pop_back();
  return reqRootPath;
}

WorkerPtr RootRouter::GetWorkerByPath(std::string_view name, Error* err) {
  *err = {};
  WorkerPtr targetWorker = parent->LoadedWorkers.Load(GetRootDir(name));
  if (targetWorker == nullptr) *err = Error::Of(NotFound);
  return targetWorker;
}

std::unique_ptr<vObject> RootRouter::newVirtualObject(vObjectPropertiesPtr properties) {
  return std::make_unique<vObject>(std::move(properties), this);
}

Error RootRouter::Mkdir(const RequestContext& ctx, std::string_view name, FileMode perm) {
  std::string p = fixpath(name);
  trace(line({kMkdir, p}));
  if (isShareRoot(p)) return Error::Of(AlreadyExists);
  Error err;
  WorkerPtr w = GetWorkerByPath(p, &err);
  if (err) return err;
  return w->Filesystem->Mkdir(ctx, p, perm);
}

DavFilePtr RootRouter::OpenFile(const RequestContext& ctx, std::string_view name, OpenFlags flag,
                                FileMode perm, Error* err) {
  *err = {};
  std::string p = fixpath(name);
  trace(line({kOpenFile, p}));
  if (isShareRoot(p)) return newVirtualObject(newDirProperties(p));
  WorkerPtr w = GetWorkerByPath(p, err);
  if (*err) return nullptr;
  return w->Filesystem->OpenFile(ctx, p, flag, perm, err);
}

Error RootRouter::RemoveAll(const RequestContext& ctx, std::string_view name) {
  std::string p = fixpath(name);
  trace(line({kRemoveAll, p}));
  if (isShareRoot(p)) return Error::Of(InvalidArgument);
  Error err;
  WorkerPtr w = GetWorkerByPath(p, &err);
  if (err) return err;
  return w->Filesystem->RemoveAll(ctx, p);
}

Error RootRouter::Rename(const RequestContext& ctx, std::string_view oldName,
                         std::string_view newName) {
  std::string o = fixpath(oldName);
  std::string n = fixpath(newName);
  trace(line({kRenameFrom, o, kRenameTo, n}));
  if (isShareRoot(o) || isShareRoot(n)) return Error::Of(InvalidArgument);
  Error err;
  WorkerPtr from = GetWorkerByPath(o, &err);
  if (err) return err;
  WorkerPtr to = GetWorkerByPath(n, &err);
  if (err) return err;
  if (from == to) return from->Filesystem->Rename(ctx, o, n);
  return from->Filesystem->MoveTo(ctx, o, *to->Filesystem, n);
}

EntryInfoPtr RootRouter::Stat(const RequestContext& ctx, std::string_view name, Error* err) {
  *err = {};
  std::string p = fixpath(name);
  trace(line({kStat, p}));
  if (isShareRoot(p)) return std::make_shared<vObjectFileInfo>(newDirProperties(p));
  WorkerPtr w = GetWorkerByPath(p, err);
  trace(line({kTarget, " ", tolmworker::Describe(w.get()), " ", p}));
  if (*err) return nullptr;
  return w->Filesystem->Stat(ctx, p, err);
}

}  // namespace tolmfs
