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

http::Handler Server::Handler(std::optional<uint64_t> maxLockTimeout,
                              std::function<const webdav::Compat*()> compat) {
  // The handler keeps its lock manager alive for as long as it is kept.
  webdav::LockLimits limits;
  limits.maxTimeout = maxLockTimeout;
  std::shared_ptr<webdav::LockSystem> locks = webdav::NewMemLS(platform::Now, limits);
  webdav::Config config;
  config.fileSystem = RootRouter.get();
  config.lockSystem = locks.get();
  config.prefix = "";
  config.logger = LogRequest;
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
  // A share path's first element names its root folder.
  Server* server = this;
  config.isReadOnly = [server, base](std::string_view resource) {
    std::string_view sharePath = resource.substr(std::min(base.size(), resource.size()));
    std::string_view rest = sharePath.substr(sharePath.starts_with('/') ? 1 : 0);
    std::string root = "/" + std::string(rest.substr(0, rest.find('/')));
    const tolmworker::Worker* w = server->LoadedWorkers.Find(root);
    return w != nullptr && w->ReadOnly;
  };
  config.compat = std::move(compat);
  {
    std::lock_guard lock(lockEndersMu_);
    lockEnders_.push_back([weak = std::weak_ptr(locks), base](std::string_view rootPath) {
      if (auto l = weak.lock()) l->EndBelow(base + std::string(rootPath));
    });
  }
  http::Handler handler = webdav::NewHandler(std::move(config));
  return [locks, handler = std::move(handler)](http::ResponseWriter& w, http::Request& r) {
    handler(w, r);
  };
}

}  // namespace tolmfs
