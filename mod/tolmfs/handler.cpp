// Handler() lives apart so that the share's core links without the WebDAV
// endpoint.
#include "mod/webdav/handler.h"

#include "mod/tolmfs/requestlog.h"
#include "mod/tolmfs/tolmfs.h"

namespace tolmfs {

http::Handler Server::Handler() {
  webdav::Config config;
  config.fileSystem = RootRouter.get();
  config.lockSystem = webdav::NewMemLS();
  config.prefix = "";
  config.logger = LogRequest;
  return webdav::NewHandler(std::move(config));
}

}  // namespace tolmfs
