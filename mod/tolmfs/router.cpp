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

struct RootRouter::Route {
  std::string_view path;  // the share path
  // "/" + the first segment of the cleaned path, as "Requesting Root Path"
  // shows it; empty for the share root, which asks for no root folder.
  std::string root;
  const tolmworker::Worker* worker = nullptr;  // null: none, or the share root
};

RootRouter::Route RootRouter::routeOf(const RequestContext& ctx, std::string_view p) const {
  Route r;
  r.path = p;
  if (isShareRoot(p)) return r;
  r.root = requestedRoot(p);
  r.worker = parent->LoadedWorkers.FindAt(workerKey(r.root), registryOf(ctx));
  return r;
}

// The call's line, then GetWorkerByPath's unless the share root answers.
void RootRouter::traceCall(const LineOut& out, std::string_view call, const Route& route) const {
  out(callLine(call, route.path));
  if (!route.root.empty()) out(requestingLine(route.root));
}

// Stat's lines show the worker found, or that none was.
void RootRouter::traceStat(const LineOut& out, const Route& route) const {
  traceCall(out, kStat, route);
  if (!route.root.empty()) out(targetLine(describeWorker(route.worker), route.path));
}

struct RootRouter::KeptWay {
  uint64_t router = 0;   // the id of the router that made it; 0: none
  uint64_t workers = 0;  // the version of the workers it was made under
  std::string name;
  FastRouter* folder = nullptr;    // the hooks of the worker's folder router
  bool traced = true;              // whether the lines below were made
  std::string openText, statText;  // every trace line of each call
  FastRouter::Way folderWay;       // the folder router's part
};

uint64_t RootRouter::nextId() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool RootRouter::makeWay(std::string_view name, KeptWay& r) const {
  std::string storage;
  Route route;
  route.path = sharePath(name, storage);
  if (isShareRoot(route.path)) return false;
  route.root = requestedRoot(route.path);
  route.worker = parent->LoadedWorkers.Find(workerKey(route.root));
  if (route.worker == nullptr) return false;
  FastRouter* folder = route.worker->Filesystem->Fast();
  if (folder == nullptr) return false;
  r.traced = !sink->Discards();
  // Lines with a control character are the long way's to write.
  if (r.traced && (logx::HasControl(route.path) || logx::HasControl(describeWorker(route.worker))))
    return false;
  if (!folder->WayOf(route.path, r.traced, &r.folderWay)) return false;
  r.folder = folder;
  r.openText.clear();
  r.statText.clear();
  if (!r.traced) return true;
  // The lines of OpenFile and Stat below, then the folder's.
  traceCall(LineOut(r.openText), kOpenFile, route);
  r.openText.append(r.folderWay.openLines);
  traceStat(LineOut(r.statText), route);
  r.statText.append(r.folderWay.statLines);
  return true;
}

bool RootRouter::routed(const RequestContext& ctx, std::string_view name, KeptCall call,
                        FastRouter** folder, std::string* localPath) {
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
  if (!r.folder->TracesTo(*sink)) return false;
  sink->ControlFreeLines(call == KeptCall::kOpen ? r.openText : r.statText);
  *folder = r.folder;
  // A copy: the call below may let another request of this thread run.
  localPath->assign(r.folderWay.localPath);
  return true;
}

std::unique_ptr<vObject> RootRouter::newVirtualObject(vObjectPropertiesPtr properties) {
  return std::make_unique<vObject>(std::move(properties), this);
}

Error RootRouter::Mkdir(const RequestContext& ctx, std::string_view name, FileMode perm) {
  std::string storage;
  const Route route = routeOf(ctx, sharePath(name, storage));
  traceCall(LineOut(*sink), kMkdir, route);
  if (route.root.empty()) return Error::Of(AlreadyExists);
  if (route.worker == nullptr) return Error::Of(NotFound);
  return route.worker->Filesystem->Mkdir(ctx, route.path, perm);
}

DavFilePtr RootRouter::OpenFile(const RequestContext& ctx, std::string_view name, OpenFlags flag,
                                FileMode perm, Error* err) {
  *err = {};
  FastRouter* folder = nullptr;
  std::string localPath;
  if (flag == O_RDONLY && routed(ctx, name, KeptCall::kOpen, &folder, &localPath))
    return folder->OpenRouted(ctx, std::move(localPath), err);
  std::string storage;
  const Route route = routeOf(ctx, sharePath(name, storage));
  traceCall(LineOut(*sink), kOpenFile, route);
  if (route.root.empty()) return newVirtualObject(newDirProperties(std::string(route.path)));
  if (route.worker == nullptr) {
    *err = Error::Of(NotFound);
    return nullptr;
  }
  return route.worker->Filesystem->OpenFile(ctx, route.path, flag, perm, err);
}

Error RootRouter::RemoveAll(const RequestContext& ctx, std::string_view name) {
  std::string storage;
  const Route route = routeOf(ctx, sharePath(name, storage));
  traceCall(LineOut(*sink), kRemoveAll, route);
  if (route.root.empty()) return Error::Of(InvalidArgument);
  if (route.worker == nullptr) return Error::Of(NotFound);
  return route.worker->Filesystem->RemoveAll(ctx, route.path);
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
  // GetWorkerByPath's line for each side, as far as the first that finds
  // no worker.
  const Route from = routeOf(ctx, o);
  sink->LineOf(requestingLine(from.root));
  if (from.worker == nullptr) return Error::Of(NotFound);
  const Route to = routeOf(ctx, n);
  sink->LineOf(requestingLine(to.root));
  if (to.worker == nullptr) return Error::Of(NotFound);
  tolmfile::RouterDir& source = *from.worker->Filesystem;
  if (from.worker != to.worker) return source.MoveTo(ctx, o, *to.worker->Filesystem, n, leftover);
  if (leftover != nullptr) return source.Replace(ctx, o, n, leftover);
  return source.Rename(ctx, o, n);
}

EntryInfoPtr RootRouter::Stat(const RequestContext& ctx, std::string_view name, Error* err) {
  *err = {};
  FastRouter* folder = nullptr;
  std::string localPath;
  if (routed(ctx, name, KeptCall::kStat, &folder, &localPath))
    return folder->StatRouted(ctx, localPath, err);
  std::string storage;
  const Route route = routeOf(ctx, sharePath(name, storage));
  traceStat(LineOut(*sink), route);
  if (route.root.empty())
    return std::make_shared<vObjectFileInfo>(newDirProperties(std::string(route.path)));
  if (route.worker == nullptr) {
    *err = Error::Of(NotFound);
    return nullptr;
  }
  return route.worker->Filesystem->Stat(ctx, route.path, err);
}

}  // namespace tolmfs
