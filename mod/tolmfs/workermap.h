// WorkerMap: the registry's map from root path to worker, safe for any
// number of concurrent readers and writers without an outer lock.
// Iteration order is not promised.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mod/tolmfs/tolmworker/tolmworker.h"

namespace tolmfs {

using WorkerPtr = std::shared_ptr<tolmworker::Worker>;

class WorkerMap {
 public:
  // The worker under key, or nullptr.
  WorkerPtr Load(std::string_view key) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(std::string(key));
    return it == map_.end() ? nullptr : it->second;
  }
  void Store(std::string key, WorkerPtr worker) {
    std::unique_lock lock(mu_);
    map_.insert_or_assign(std::move(key), std::move(worker));
  }
  void Delete(std::string_view key) {
    std::unique_lock lock(mu_);
    map_.erase(std::string(key));
  }
  // Calls fn for every entry of a snapshot taken under the lock, so fn may
  // use the map itself; stops when fn returns false.
  void Range(const std::function<bool(const std::string&, const WorkerPtr&)>& fn) const {
    std::vector<std::pair<std::string, WorkerPtr>> snapshot;
    {
      std::shared_lock lock(mu_);
      snapshot.assign(map_.begin(), map_.end());
    }
    for (const auto& [key, worker] : snapshot) {
      if (!fn(key, worker)) break;
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, WorkerPtr> map_;
};

}  // namespace tolmfs
