#include "mod/tolmfs/router.h"

#include <fcntl.h>

#include <array>
#include <atomic>

#include "mod/tolmfs/fastpaths.h"
#include "mod/tolmfs/tolmfile/version.h"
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

// The share root: a path whose base name is "/", that is one made only of
// slashes.
bool isShareRoot(std::string_view p) {
  return !p.empty() && p.find_first_not_of('/') == std::string_view::npos;
}

// "/" and the first element of the cleaned name, as "Requesting Root Path"
// shows it. Only the first element counts: it is found without cleaning
// (or copying) the rest, which can be as long as a request line. A bare
// name is read as rooted, so its first segment is the root folder.
std::string requestedRoot(std::string_view name) {
  std::string_view first = path::FirstElement(name);
  std::string root;
  root.reserve(first.size() + 1);
  root.push_back('/');
  root.append(first);
  return root;
}

// The lines a lookup writes on its way, for the calls and the kept ways.
std::array<std::string_view, 2> callLine(std::string_view call, std::string_view p) {
  return {call, p};
}
std::array<std::string_view, 3> requestingLine(std::string_view root) {
  return {kRequesting, " ", root};
}
std::array<std::string_view, 5> targetLine(std::string_view described, std::string_view p) {
  return {kTarget, " ", described, " ", p};
}

// The registry's key for a requested root: without its trailing "/", so
// that a name cleaning to "/" gives "", which names no worker.
std::string_view workerKey(std::string_view root) {
  if (root.ends_with('/')) root.remove_suffix(1);
  return root;
}

// Longer names take the long way: a kept way stays small.
constexpr size_t kRouteNameLimit = 1024;

// The "Target Worker: " text of a worker, or of none.
std::string_view describeWorker(const tolmworker::Worker* w) {
  static constexpr std::string_view kNil = "<nil>";
  return w == nullptr ? kNil : std::string_view(w->Described());
}

}  // namespace

std::string_view RootRouter::sharePath(std::string_view name, std::string& storage) const {
  if (name.empty() || name == pathPrefix) return "/";
  if (name.starts_with(pathPrefix)) {
    // A prefix that ends in "/" leaves that "/" in name, just before what
    // is left: the share path is already there.
    if (pathPrefix.ends_with('/') && name[pathPrefix.size()] != '/')
      return name.substr(pathPrefix.size() - 1);
    name.remove_prefix(pathPrefix.size());
  }
  if (!name.empty() && name.front() == '/') return name;
  storage.reserve(name.size() + 1);
  storage.assign(1, '/').append(name);
  return storage;
}

std::string RootRouter::fixpath(std::string_view name) const {
  std::string storage;
  return std::string(sharePath(name, storage));
}

std::string RootRouter::GetRootDir(std::string_view name) {
  if (name.empty() || name == "/") return "/";
  std::string root = requestedRoot(name);
  sink->LineOf(requestingLine(root));
  root.resize(workerKey(root).size());
  return root;
}

const tolmworker::Worker* RootRouter::GetWorkerByPath(std::string_view name, Error* err) {
  *err = {};
  const tolmworker::Worker* targetWorker = parent->LoadedWorkers.Find(GetRootDir(name));
  if (targetWorker == nullptr) *err = Error::Of(NotFound);
  return targetWorker;
}

uint64_t RootRouter::registryOf(const RequestContext& ctx) const {
  if (ctx.scope == nullptr) return 0;
  if (ctx.scope->registry == 0) ctx.scope->registry = parent->LoadedWorkers.Version();
  return ctx.scope->registry;
}

const tolmworker::Worker* RootRouter::GetWorkerByPath(const RequestContext& ctx,
                                                      std::string_view name, Error* err) {
  *err = {};
  const uint64_t version = registryOf(ctx);
  const tolmworker::Worker* targetWorker = parent->LoadedWorkers.FindAt(GetRootDir(name), version);
  if (targetWorker == nullptr) *err = Error::Of(NotFound);
  return targetWorker;
}

struct RootRouter::KeptWay {
  uint64_t router = 0;   // the id of the router that made it; 0: none
  uint64_t workers = 0;  // the version of the workers it was made under
  std::string name;
  const tolmworker::Worker* worker = nullptr;
  bool traced = true;              // whether the lines below were made
  std::string openText, statText;  // every trace line of each call
  tolmfile::RouterDir::Way dir;
};

uint64_t RootRouter::nextId() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool RootRouter::makeWay(std::string_view name, KeptWay& r) const {
  std::string storage;
  std::string_view p = sharePath(name, storage);
  if (isShareRoot(p)) return false;
  const std::string root = requestedRoot(p);
  const tolmworker::Worker* w = parent->LoadedWorkers.Find(workerKey(root));
  if (w == nullptr) return false;
  const std::string_view described = w->Described();
  r.traced = !sink->Discards();
  // Lines with a control character are the long way's to write.
  if (r.traced && (logx::HasControl(p) || logx::HasControl(described))) return false;
  if (!w->Filesystem->WayOf(p, &r.dir, r.traced)) return false;
  r.worker = w;
  r.openText.clear();
  r.statText.clear();
  if (!r.traced) return true;
  // The lines of OpenFile and Stat below, then the folder's.
  logx::AppendLineOf(r.openText, callLine(kOpenFile, p));
  logx::AppendLineOf(r.openText, requestingLine(root));
  r.openText.append(r.dir.openLines);
  logx::AppendLineOf(r.statText, callLine(kStat, p));
  logx::AppendLineOf(r.statText, requestingLine(root));
  logx::AppendLineOf(r.statText, targetLine(described, p));
  r.statText.append(r.dir.statLines);
  return true;
}

bool RootRouter::routed(const RequestContext& ctx, std::string_view name, Call call,
                        const tolmworker::Worker** worker, std::string* localPath) {
  if (name.size() > kRouteNameLimit || !tolmfile::MemosOn()) return false;
  thread_local KeptWay r;
  // Read before the lookup: a change meanwhile makes the way again.
  const uint64_t workers = parent->LoadedWorkers.Version();
  // A request that began before the registry changed takes the long way.
  if (const uint64_t bound = registryOf(ctx); bound != 0 && bound != workers) return false;
  if (r.router != id_ || r.workers != workers || r.name != name || r.traced == sink->Discards()) {
    r.router = 0;
    if (!makeWay(name, r)) return false;
    r.router = id_;
    r.workers = workers;
    r.name.assign(name);
  }
  // The folder's lines go where the folder would write them.
  if (r.worker->Filesystem->sink != sink) return false;
  sink->ControlFreeLines(call == Call::kOpen ? r.openText : r.statText);
  *worker = r.worker;
  // A copy: the call below may let another request of this thread run.
  localPath->assign(r.dir.localPath);
  return true;
}

std::unique_ptr<vObject> RootRouter::newVirtualObject(vObjectPropertiesPtr properties) {
  return std::make_unique<vObject>(std::move(properties), this);
}

Error RootRouter::Mkdir(const RequestContext& ctx, std::string_view name, FileMode perm) {
  std::string storage;
  std::string_view p = sharePath(name, storage);
  sink->LineOf(callLine(kMkdir, p));
  if (isShareRoot(p)) return Error::Of(AlreadyExists);
  Error err;
  const tolmworker::Worker* w = GetWorkerByPath(ctx, p, &err);
  if (err) return err;
  return w->Filesystem->Mkdir(ctx, p, perm);
}

DavFilePtr RootRouter::OpenFile(const RequestContext& ctx, std::string_view name, OpenFlags flag,
                                FileMode perm, Error* err) {
  *err = {};
  const tolmworker::Worker* routedTo = nullptr;
  std::string localPath;
  if (flag == O_RDONLY && routed(ctx, name, Call::kOpen, &routedTo, &localPath))
    return routedTo->Filesystem->OpenRouted(ctx, std::move(localPath), err);
  std::string storage;
  std::string_view p = sharePath(name, storage);
  sink->LineOf(callLine(kOpenFile, p));
  if (isShareRoot(p)) return newVirtualObject(newDirProperties(std::string(p)));
  const tolmworker::Worker* w = GetWorkerByPath(ctx, p, err);
  if (*err) return nullptr;
  return w->Filesystem->OpenFile(ctx, p, flag, perm, err);
}

Error RootRouter::RemoveAll(const RequestContext& ctx, std::string_view name) {
  std::string storage;
  std::string_view p = sharePath(name, storage);
  sink->LineOf(callLine(kRemoveAll, p));
  if (isShareRoot(p)) return Error::Of(InvalidArgument);
  Error err;
  const tolmworker::Worker* w = GetWorkerByPath(ctx, p, &err);
  if (err) return err;
  return w->Filesystem->RemoveAll(ctx, p);
}

Error RootRouter::Rename(const RequestContext& ctx, std::string_view oldName,
                         std::string_view newName) {
  return move(ctx, oldName, newName, nullptr);
}

Error RootRouter::Replace(const RequestContext& ctx, std::string_view oldName,
                          std::string_view newName, Error* leftover) {
  *leftover = {};
  return move(ctx, oldName, newName, leftover);
}

Error RootRouter::move(const RequestContext& ctx, std::string_view oldName,
                       std::string_view newName, Error* leftover) {
  std::string oldStorage, newStorage;
  std::string_view o = sharePath(oldName, oldStorage);
  std::string_view n = sharePath(newName, newStorage);
  sink->LineOf({kRenameFrom, o, kRenameTo, n});
  if (isShareRoot(o) || isShareRoot(n)) return Error::Of(InvalidArgument);
  Error err;
  const tolmworker::Worker* from = GetWorkerByPath(ctx, o, &err);
  if (err) return err;
  const tolmworker::Worker* to = GetWorkerByPath(ctx, n, &err);
  if (err) return err;
  if (from != to) return from->Filesystem->MoveTo(ctx, o, *to->Filesystem, n, leftover);
  if (leftover != nullptr) return from->Filesystem->Replace(ctx, o, n, leftover);
  return from->Filesystem->Rename(ctx, o, n);
}

EntryInfoPtr RootRouter::Stat(const RequestContext& ctx, std::string_view name, Error* err) {
  *err = {};
  const tolmworker::Worker* routedTo = nullptr;
  std::string localPath;
  if (routed(ctx, name, Call::kStat, &routedTo, &localPath))
    return routedTo->Filesystem->StatRouted(ctx, localPath, err);
  std::string storage;
  std::string_view p = sharePath(name, storage);
  sink->LineOf(callLine(kStat, p));
  if (isShareRoot(p)) return std::make_shared<vObjectFileInfo>(newDirProperties(std::string(p)));
  const tolmworker::Worker* w = GetWorkerByPath(ctx, p, err);
  sink->LineOf(targetLine(describeWorker(w), p));
  if (*err) return nullptr;
  return w->Filesystem->Stat(ctx, p, err);
}

}  // namespace tolmfs
