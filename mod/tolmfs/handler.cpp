// Handler() lives apart so that the share's core links without the WebDAV
// endpoint.
#include "mod/webdav/handler.h"

#include <memory>

#include "mod/tolmfs/requestlog.h"
#include "mod/tolmfs/tolmfs.h"
#include "mod/webdav/locksystem.h"

namespace tolmfs {

http::Handler Server::Handler(std::shared_ptr<webdav::LockSystem> locks) {
  // The handler keeps its lock manager alive for as long as it is kept.
  if (!locks) locks = webdav::NewMemLS();
  webdav::Config config;
  config.fileSystem = RootRouter.get();
  config.lockSystem = locks.get();
  config.prefix = "";
  config.logger = LogRequest;
  tolmfs::RootRouter* router = RootRouter.get();
  config.resourceOf = [router](std::string_view name) { return router->fixpath(name); };
  // A share path of one element is a root folder itself.
  config.isFixed = [](std::string_view sharePath) {
    return sharePath.size() > 1 && sharePath.find('/', 1) == std::string_view::npos;
  };
  // A share path's first element names its root folder.
  Server* server = this;
  config.isReadOnly = [server](std::string_view sharePath) {
    std::string_view rest = sharePath.substr(sharePath.starts_with('/') ? 1 : 0);
    std::string root = "/" + std::string(rest.substr(0, rest.find('/')));
    const tolmworker::Worker* w = server->LoadedWorkers.Find(root);
    return w != nullptr && w->ReadOnly;
  };
  http::Handler handler = webdav::NewHandler(std::move(config));
  return [locks, handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    handler(w, r);
  };
}

}  // namespace tolmfs
