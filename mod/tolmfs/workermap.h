// WorkerMap: the registry's map from root path to worker, safe for any
// number of concurrent readers and writers without an outer lock.
// Iteration order is not promised.
//
// Every file-system call of every request looks a worker up, from every
// thread at once, while the map changes almost never. So readers take no
// lock and touch no shared counter but one they only read: each thread
// keeps the map as it was at the last change and takes a fresh copy only
// after a change. Writers copy the map under a mutex and publish it.
// Workers that leave the map are kept until the map is destroyed, so a
// pointer that Find handed out stays valid.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  WorkerMap() : current_(std::make_shared<const Map>()), version_(nextVersion()) {}
  WorkerMap(const WorkerMap&) = delete;
  WorkerMap& operator=(const WorkerMap&) = delete;

  // The worker under key, or nullptr; valid for as long as the map lives.
  const tolmworker::Worker* Find(std::string_view key) const {
    const Map& m = snapshot();
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second.get();
  }
  // The same, shared.
  WorkerPtr Load(std::string_view key) const {
    const Map& m = snapshot();
    auto it = m.find(key);
    return it == m.end() ? nullptr : it->second;
  }
  // Changes with every Store and Delete; never the same for two maps.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  // The worker under key in the map as it was at version (a request that
  // began then keeps seeing it); the current map when version is 0, the
  // current one, or older than the last few changes.
  const tolmworker::Worker* FindAt(std::string_view key, uint64_t version) const {
    if (version == 0 || version == Version()) return Find(key);
    std::lock_guard lock(mu_);
    std::shared_ptr<const Map> m = current_;
    for (const auto& [v, old] : history_)
      if (v == version) m = old;
    auto it = m->find(key);
    return it == m->end() ? nullptr : it->second.get();
  }
  // Removes the workers under remove, then stores each of store under its
  // key, as one change: no reader sees a part of it.
  void Update(const std::vector<std::string>& remove,
              const std::vector<std::pair<std::string, WorkerPtr>>& store) {
    change([&](Map& m) {
      for (const std::string& key : remove) {
        auto it = m.find(std::string_view(key));
        if (it == m.end()) continue;
        retired_.push_back(it->second);
        m.erase(it);
      }
      for (const auto& [key, worker] : store) {
        auto it = m.find(std::string_view(key));
        if (it != m.end()) retired_.push_back(it->second);
        m[key] = worker;
      }
    });
  }
  void Store(std::string key, WorkerPtr worker) {
    change([&](Map& m) {
      auto it = m.find(std::string_view(key));
      if (it != m.end()) {
        retired_.push_back(it->second);
        it->second = std::move(worker);
      } else {
        m.emplace(std::move(key), std::move(worker));
      }
    });
  }
  void Delete(std::string_view key) {
    change([&](Map& m) {
      auto it = m.find(key);
      if (it == m.end()) return;
      retired_.push_back(it->second);
      m.erase(it);
    });
  }
  // Calls fn for every entry of a snapshot, so fn may use the map itself;
  // stops when fn returns false.
  void Range(const std::function<bool(const std::string&, const WorkerPtr&)>& fn) const {
    std::shared_ptr<const Map> held;
    {
      std::lock_guard lock(mu_);
      held = current_;
    }
    for (const auto& [key, worker] : *held) {
      if (!fn(key, worker)) break;
    }
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, WorkerPtr, Hash, std::equal_to<>>;

  // Versions are unique across every map of the process, so a thread's copy
  // is never mistaken for another map's at the same address.
  static uint64_t nextVersion() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  struct ThreadCopy {
    const WorkerMap* owner = nullptr;
    uint64_t version = 0;
    std::shared_ptr<const Map> map;
  };

  const Map& snapshot() const {
    thread_local ThreadCopy copy;
    const uint64_t v = version_.load(std::memory_order_acquire);
    if (copy.owner != this || copy.version != v) {
      std::lock_guard lock(mu_);
      copy.map = current_;
      copy.owner = this;
      copy.version = version_.load(std::memory_order_relaxed);
    }
    return *copy.map;
  }

  template <typename Fn>
  void change(Fn fn) {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<Map>(*current_);
    fn(*next);
    history_.emplace_back(version_.load(std::memory_order_relaxed), current_);
    if (history_.size() > kHistory) history_.erase(history_.begin());
    current_ = std::move(next);
    version_.store(nextVersion(), std::memory_order_release);
  }

  mutable std::mutex mu_;
  std::shared_ptr<const Map> current_;  // guarded by mu_
  std::atomic<uint64_t> version_;
  std::vector<WorkerPtr> retired_;  // guarded by mu_
  // The maps before the last few changes, by version, for FindAt.
  static constexpr std::size_t kHistory = 8;
  std::vector<std::pair<uint64_t, std::shared_ptr<const Map>>> history_;  // guarded by mu_
};

}  // namespace tolmfs
