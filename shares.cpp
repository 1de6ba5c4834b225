/*
 * Turns a configuration into the shares to serve and those shares into running workers, one per
 * share and in the same order. Start with SharesOf, whose list, whole or filtered, goes to
 * MakeWorkers. SameShare compares two entries, so that a reload can tell which workers still fit.
 */
#include "shares.h"

#include <string>
#include <utility>

#include "mod/tolmfs/tolmworker/tolmworker.h"

namespace startup {

namespace {

// The built-in root folders, registered in this order.
struct RootFolder {
  const char* nodeName;
  const char* localFolder;
};
constexpr RootFolder kRootFolders[] = {{"test", "./web"}, {"test2", "./mod"}};

}  // namespace

std::vector<conf::Share> SharesOf(const conf::Config* cfg) {
  // A null configuration and one that lists no shares both fall back to the built-in folders.
  if (cfg != nullptr && !cfg->shares.empty()) return cfg->shares;
  std::vector<conf::Share> shares;
  for (const auto& folder : kRootFolders) {
    conf::Share s;
    s.name = folder.nodeName;
    s.path = folder.localFolder;
    shares.push_back(std::move(s));
  }
  return shares;
}

std::vector<Served> MakeWorkers(const conf::Config* cfg, const std::vector<conf::Share>& shares,
                                platform::Error* err) {
  std::vector<Served> out;
  for (const conf::Share& s : shares) {
    auto worker = tolmworker::NewWorker(s.name, s.path, err, s.readOnly);
    if (*err) {
      if (cfg != nullptr && !cfg->shares.empty())
        *err =
            platform::Error::New(cfg->At(s.pathWhere, "share \"" + s.name + "\": " + err->Text()));
      // Workers already made for earlier shares are dropped with out, so the caller gets all of
      // them or none.
      return {};
    }
    out.push_back({s, std::move(worker)});
  }
  return out;
}

bool SameShare(const conf::Share& a, const conf::Share& b) {
  return a.name == b.name && a.path == b.path && a.readOnly == b.readOnly;
}

}  // namespace startup
