// Server: the share. It holds the registry of root folders (workers keyed
// by root path), the root router that serves the share, and the URL path
// prefix under which the share is mounted ("/disk/").
//
// Thread safety: the registry is safe for concurrent readers and writers;
// the router and the prefix never change after construction. The server
// must outlive its router and every handler made by Handler(), and never
// moves (the router points back to it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mod/tolmfs/router.h"
#include "mod/tolmfs/tolmworker/tolmworker.h"
#include "mod/tolmfs/typedef.h"
#include "mod/tolmfs/workermap.h"
#include "platform/http/http.h"

namespace webdav {
class Caller;      // who a request acts for (mod/webdav/handler.h)
struct Compat;     // mod/webdav/handler.h
class LockSystem;  // the lock manager (mod/webdav/locksystem.h)
}  // namespace webdav

namespace tolmfs {

// The protocol handler, serving a request for a caller (null: everything
// is allowed).
using ServeAs = std::function<void(http::ResponseWriter&, http::Request&, const webdav::Caller*)>;
// A layer in front of the protocol handler: it finds who the request comes
// from and calls serve with that caller, once.
using Layer = std::function<void(http::ResponseWriter&, http::Request&, const ServeAs& serve)>;

class Server {
 public:
  explicit Server(std::string pathPrefix) : prefix(std::move(pathPrefix)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the root router over this server; always succeeds.
  Error InitiateRootRouter();
  // Registers worker under its RootPath. AlreadyExists when that root path
  // is taken (the first worker stays); InvalidArgument for a null worker
  // or one without a folder router.
  Error AddWorker(WorkerPtr worker);
  // Removes the worker under rootPath, if there is one.
  void RemoveWorker(std::string_view rootPath);
  // Removes the workers under removed and registers added (replacing a
  // worker under the same root path) as one change of the registry.
  void ReplaceWorkers(const std::vector<std::string>& removed, const std::vector<WorkerPtr>& added);
  // The registered root paths, in no promised order; never fails.
  std::vector<std::string> GetRegisteredRootFolders(Error* err) const;
  // The WebDAV endpoint over RootRouter with the lock manager given, or
  // without one with an in-memory manager of its own (no bounds beyond the
  // defaults). The handler keeps the manager alive. compat, when given, is
  // asked once per request for what a configuration file adds to the fixed
  // answers; with a layer, every request goes through it first.
  http::Handler Handler(std::shared_ptr<webdav::LockSystem> locks = nullptr,
                        std::function<const webdav::Compat*()> compat = nullptr,
                        Layer layer = nullptr);

  const std::string& Prefix() const { return prefix; }
  // Ends the locks of the root folder under rootPath ("/photos") and
  // everything below it, in the lock managers of the handlers made so far:
  // a share that a reload removed, or serves from another folder.
  void EndLocksOf(std::string_view rootPath);

  WorkerMap LoadedWorkers;
  std::unique_ptr<tolmfs::RootRouter> RootRouter;

 private:
  std::string prefix;
  std::mutex lockEndersMu_;
  std::vector<std::function<void(std::string_view)>> lockEnders_;  // guarded by lockEndersMu_
};

// A new server for the prefix, with its root router made. It cannot fail
// today; err, when given, receives the (empty) error.
std::unique_ptr<Server> NewWebdavInterfaceServer(std::string_view pathPrfix, Error* err = nullptr);

}  // namespace tolmfs
