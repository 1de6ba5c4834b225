// Handler() lives apart so that the share's core links without the WebDAV
// endpoint.
#include "mod/webdav/handler.h"

#include <memory>

#include "mod/tolmfs/requestlog.h"
#include "mod/tolmfs/tolmfs.h"
#include "mod/webdav/locksystem.h"

namespace tolmfs {

http::Handler Server::Handler(Front front) {
  // The handler keeps its lock manager alive for as long as it is kept.
  std::shared_ptr<webdav::LockSystem> locks = webdav::NewMemLS();
  webdav::Config config;
  config.fileSystem = RootRouter.get();
  config.lockSystem = locks.get();
  config.prefix = "";
  config.logger = [](const http::Request& r, const Error& err, const webdav::Caller* caller) {
    if (caller != nullptr && caller->Named())
      LogRequestAs(r, err, caller->User());
    else
      LogRequest(r, err);
  };
  tolmfs::RootRouter* router = RootRouter.get();
  config.resourceOf = [router](std::string_view name) { return router->fixpath(name); };
  // A share path of one element is a root folder itself.
  config.isFixed = [](std::string_view sharePath) {
    return sharePath.size() > 1 && sharePath.find('/', 1) == std::string_view::npos;
  };
  ServeAs serve = webdav::NewCallerHandler(std::move(config));
  if (!front) {
    return [locks, serve = std::move(serve)](http::ResponseWriter& w, http::Request& r) {
      serve(w, r, nullptr);
    };
  }
  return [locks, serve = std::move(serve), front = std::move(front)](
             http::ResponseWriter& w, http::Request& r) { front(w, r, serve); };
}

}  // namespace tolmfs
