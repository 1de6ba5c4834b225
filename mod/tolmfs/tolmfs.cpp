/*
 * Creates a server together with its root router, then keeps its workers in a table keyed by root
 * path, changed singly or in one batch.
 */
#include "mod/tolmfs/tolmfs.h"

namespace tolmfs {

std::unique_ptr<Server> NewWebdavInterfaceServer(std::string_view pathPrfix, Error* err) {
  auto thisServer = std::make_unique<Server>(std::string(pathPrfix));
  Error initErr = thisServer->InitiateRootRouter();
  if (err != nullptr) *err = initErr;
  // On failure the server is destroyed here, and a caller that passed no err sees only the null.
  if (initErr) return nullptr;
  return thisServer;
}

Error Server::InitiateRootRouter() {
  RootRouter = std::make_unique<tolmfs::RootRouter>(prefix, this);
  return {};
}

Error Server::AddWorker(WorkerPtr worker) {
  if (worker == nullptr || worker->Filesystem == nullptr) return Error::Of(InvalidArgument);
  if (LoadedWorkers.Load(worker->RootPath) != nullptr) return Error::Of(AlreadyExists);
  // Copied out first, because worker is moved from in the same call that needs the key.
  std::string key = worker->RootPath;
  LoadedWorkers.Store(std::move(key), std::move(worker));
  return {};
}

void Server::EndLocksOf(std::string_view rootPath) {
  std::lock_guard lock(lockEndersMu_);
  for (const auto& end : lockEnders_) end(rootPath);
}

void Server::RemoveWorker(std::string_view rootPath) {
  LoadedWorkers.Delete(rootPath);
}

void Server::ReplaceWorkers(const std::vector<std::string>& removed,
                            const std::vector<WorkerPtr>& added) {
  std::vector<std::pair<std::string, WorkerPtr>> store;
  // Unusable entries are skipped silently, where AddWorker returns InvalidArgument: of three
  // workers with one null, two are stored.
  for (const WorkerPtr& w : added)
    if (w != nullptr && w->Filesystem != nullptr) store.emplace_back(w->RootPath, w);
  LoadedWorkers.Update(removed, store);
}

}  // namespace tolmfs
