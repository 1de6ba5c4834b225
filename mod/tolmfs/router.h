// RootRouter: the file system of the whole share. It turns the URL paths
// that the endpoint passes in (/disk/test/a.txt) into share paths
// (/test/a.txt), answers the share root with the virtual root directory,
// and passes every other path, whole, to the folder router of the worker
// whose root path is the path's first segment. Every operation writes its
// trace lines to the sink (standard output in the process).
//
// The share root ("/" after fixpath) cannot be made (AlreadyExists),
// removed or renamed (InvalidArgument). A rename or replacement between two
// root folders moves the data, copying when they lie on different file
// systems.
//
// Thread safety: the fields never change after creation (tests set the
// sink before use); any number of threads may call at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mod/tolmfs/fastpaths.h"
#include "mod/tolmfs/traceout.h"
#include "mod/tolmfs/typedef.h"
#include "mod/tolmfs/vobject.h"
#include "mod/tolmfs/workermap.h"
#include "platform/log/log.h"

namespace tolmfs {

class Server;

class RootRouter : public FlowRouter, public FastRouter {
 public:
  RootRouter(std::string pathPrefix, Server* parent)
      : pathPrefix(std::move(pathPrefix)), parent(parent), id_(nextId()) {}

  Error Mkdir(const RequestContext& ctx, std::string_view name, FileMode perm) override;
  DavFilePtr OpenFile(const RequestContext& ctx, std::string_view name, OpenFlags flag,
                      FileMode perm, Error* err) override;
  Error RemoveAll(const RequestContext& ctx, std::string_view name) override;
  Error Rename(const RequestContext& ctx, std::string_view oldName,
               std::string_view newName) override;
  Error Replace(const RequestContext& ctx, std::string_view oldName, std::string_view newName,
                Error* leftover) override;
  EntryInfoPtr Stat(const RequestContext& ctx, std::string_view name, Error* err) override;
  FastRouter* Fast() override { return this; }
  bool Traced() const override { return !sink->Discards(); }

  // The share path for a name from the endpoint: "/" for pathPrefix itself
  // and for the empty name; otherwise the name without pathPrefix (a byte
  // prefix test), with "/" put in front when missing. No cleaning.
  std::string fixpath(std::string_view name) const;
  // "/" + the first segment of the cleaned share path, without a trailing
  // "/" (so "//" gives ""); "/" for "" and "/". Writes the
  // "Requesting Root Path:  <root>" line except in that last case.
  std::string GetRootDir(std::string_view name);
  // The worker that owns a share path, or NotFound. Not shared: the
  // registry keeps every worker it ever held for as long as this router
  // lives, and counting a worker's users from every thread at once costs
  // every call a shared cache line.
  const tolmworker::Worker* GetWorkerByPath(std::string_view name, Error* err);
  std::unique_ptr<vObject> newVirtualObject(vObjectPropertiesPtr properties);

  // Writes one trace line.
  void trace(std::string_view line) { sink->Line(line); }

  std::string pathPrefix;
  Server* parent;  // not owned: the server owns this router
  logx::LineSink* sink = &logx::StdoutSink();

 private:
  // Where a share path leads, as the calls' trace lines show it: the root
  // folder asked for and the worker found for it.
  struct Route;
  // The route of share path p, looked up in the registry the request is
  // bound to; writes nothing.
  Route routeOf(const RequestContext& ctx, std::string_view p) const;
  // The lines each call writes on its way to the folder router, from the
  // route: both the long way and a kept way write them through these.
  void traceCall(const LineOut& out, std::string_view call, const Route& route) const;
  void traceStat(const LineOut& out, const Route& route) const;

  // A read-only OpenFile and a Stat of a name take the same way to the
  // folder, and requests take it again and again for one name (four times
  // for each PROPFIND entry, once for each GET of a file): the share path,
  // the worker, the local path and every trace line. That is text work
  // alone, given the workers; each thread keeps the way of the last name
  // and makes it afresh after any change to the workers.
  struct KeptWay;
  enum class KeptCall { kOpen, kStat };
  // Writes the call's trace lines and gives the folder router's hooks and
  // the local path where the way of name is known or can be made;
  // otherwise writes nothing and returns false, and the call takes the
  // long way.
  bool routed(const RequestContext& ctx, std::string_view name, KeptCall call, FastRouter** folder,
              std::string* localPath);
  // The registry's version the request is bound to, binding it at its
  // first call.
  uint64_t registryOf(const RequestContext& ctx) const;
  bool makeWay(std::string_view name, KeptWay& way) const;
  static uint64_t nextId();
  // Rename, or Replace when leftover is given.
  Error move(const RequestContext& ctx, std::string_view oldName, std::string_view newName,
             Error* leftover);

  // fixpath's result as a view: into name where that is the share path,
  // else into storage. A request path is not copied on its way through.
  std::string_view sharePath(std::string_view name, std::string& storage) const;

  const uint64_t id_;  // tells this router's kept ways from another's
};

}  // namespace tolmfs
