/*
 * Lists the registry's root paths, read from each worker in one snapshot, so concurrent changes
 * cannot disturb the walk.
 */
#include "mod/tolmfs/tolmfs.h"

namespace tolmfs {

std::vector<std::string> Server::GetRegisteredRootFolders(Error* err) const {
  *err = {};
  std::vector<std::string> rootFolders;
  LoadedWorkers.Range([&rootFolders](const std::string&, const WorkerPtr& w) {
    rootFolders.push_back(w->RootPath);
    return true;
  });
  return rootFolders;
}

}  // namespace tolmfs
