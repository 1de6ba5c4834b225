// The lock manager's cost per operation as the number of locks grows: a
// Create+Unlock cycle (the temporary lock of every modifying request
// without If header) and a Confirm+release cycle, with 10 locks held
// against 100,000 held over 1,000 folders. The cycled paths are the same in
// both cases and turn over the folders, so the larger maps are walked in
// many places, not along one cached path.
//
//   cmake --build build/release --target locks_bench && build/release/bench/locks/locks_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "mod/webdav/memls.h"

namespace {

constexpr int kFolders = 1000;
constexpr int kPerFolder = 100;

// A manager holding `held` depth-zero locks, the first kPerFolder in
// folder 0, the next in folder 1 and so on; every other one has a duration,
// so the expiry index is as full as the root index's half.
std::unique_ptr<webdav::LockSystem> filled(int held) {
  // Room for the cycled locks beside the ones held.
  webdav::LockLimits limits;
  limits.maxLocks = size_t(held) + 2 * kFolders;
  auto ls = webdav::NewMemLS(platform::Now, limits);
  std::string token;
  for (int i = 0; i < held; ++i) {
    std::string root =
        "/disk/share/d" + std::to_string(i / kPerFolder % kFolders) + "/f" + std::to_string(i);
    webdav::LockDuration duration;
    if (i % 2) duration = 3600;
    if (ls->Create({root, webdav::LockDepth::Zero, duration, ""}, &token)) std::abort();
  }
  return ls;
}

std::vector<std::string> cycledPaths() {
  std::vector<std::string> paths;
  for (int d = 0; d < kFolders; ++d) {
    // Spread the turn over the folders rather than walking them in order.
    paths.push_back("/disk/share/d" + std::to_string(d * 7919 % kFolders) + "/new.txt");
  }
  return paths;
}

void CreateUnlock(benchmark::State& state) {
  auto ls = filled(int(state.range(0)));
  const std::vector<std::string> paths = cycledPaths();
  std::string token;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& root = paths[i++ % paths.size()];
    if (ls->Create({root, webdav::LockDepth::Zero, std::nullopt, ""}, &token)) std::abort();
    if (ls->Unlock(token)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CreateUnlock)->Arg(10)->Arg(100000);

void CreateUnlockWithDuration(benchmark::State& state) {
  auto ls = filled(int(state.range(0)));
  const std::vector<std::string> paths = cycledPaths();
  std::string token;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& root = paths[i++ % paths.size()];
    if (ls->Create({root, webdav::LockDepth::Infinity, 600, ""}, &token)) std::abort();
    if (ls->Unlock(token)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CreateUnlockWithDuration)->Arg(10)->Arg(100000);

void ConfirmRelease(benchmark::State& state) {
  auto ls = filled(int(state.range(0)));
  const std::vector<std::string> paths = cycledPaths();
  // One depth-infinity lock per cycled folder, named by its token.
  std::vector<std::vector<std::string>> tokens(paths.size(), std::vector<std::string>(1));
  std::vector<std::string> names(paths.size());
  for (size_t d = 0; d < paths.size(); ++d) {
    std::string folder = paths[d].substr(0, paths[d].rfind('/')) + "/sub";
    if (ls->Create({folder, webdav::LockDepth::Infinity, std::nullopt, ""}, &tokens[d][0]))
      std::abort();
    names[d] = folder + "/x.txt";
  }
  // A PUT's claim: one list naming the folder's lock, the file it changes.
  std::vector<webdav::Claim> claims(paths.size());
  for (size_t d = 0; d < paths.size(); ++d) {
    claims[d].hasIf = true;
    claims[d].lists.push_back({names[d], tokens[d]});
    claims[d].changes.push_back({names[d], false});
  }
  size_t i = 0;
  for (auto _ : state) {
    webdav::Hold hold;
    if (ls->Confirm(claims[i++ % claims.size()], &hold)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ConfirmRelease)->Arg(10)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
