// Handler() lives apart so that the share's core links without the WebDAV
// endpoint.
#include "mod/webdav/handler.h"

#include <algorithm>
#include <memory>
#include <string>

#include "mod/tolmfs/requestlog.h"
#include "mod/tolmfs/tolmfs.h"
#include "mod/webdav/locksystem.h"
#include "platform/path/path.h"

namespace tolmfs {

http::Handler Server::Handler(std::shared_ptr<webdav::LockSystem> locks,
                              std::function<const webdav::Compat*()> compat, Layer layer) {
  // The handler keeps its lock manager alive for as long as it is kept.
  if (!locks) locks = webdav::NewMemLS();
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
  // The share path as the folder routers read it (cleaned lexically), with
  // the prefix in front again: "/disk/test/a.txt" for /test/a.txt, whether
  // the name came with the prefix or without it.
  std::string base = prefix;
  while (!base.empty() && base.back() == '/') base.pop_back();
  config.resourceOf = [router, base](std::string_view name) {
    std::string share = path::Clean(router->fixpath(name));
    return share == "/" && !base.empty() ? base : base + share;
  };
  // A share path of one element is a root folder itself.
  config.isFixed = [base](std::string_view resource) {
    std::string_view share = resource.substr(std::min(base.size(), resource.size()));
    return share.size() > 1 && share.find('/', 1) == std::string_view::npos;
  };
  config.compat = std::move(compat);
  {
    std::lock_guard lock(lockEndersMu_);
    lockEnders_.push_back([weak = std::weak_ptr(locks), base](std::string_view rootPath) {
      if (auto l = weak.lock()) l->EndBelow(base + std::string(rootPath));
    });
  }
  ServeAs serve = webdav::NewCallerHandler(std::move(config));
  if (!layer) {
    return [locks, serve = std::move(serve)](http::ResponseWriter& w, http::Request& r) {
      serve(w, r, nullptr);
    };
  }
  return [locks, serve = std::move(serve), layer = std::move(layer)](
             http::ResponseWriter& w, http::Request& r) { layer(w, r, serve); };
}

}  // namespace tolmfs
