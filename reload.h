// What a reload on SIGHUP changes while the server runs: the shares, the
// users and rights, the trace and what clients are given beyond the fixed
// answers. Only with a configuration file; without one SIGHUP keeps its
// default meaning.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "conf/config.h"
#include "mod/auth/gate.h"
#include "mod/tolmfs/tolmfs.h"
#include "shares.h"

namespace startup {

// What start-up set up and a reload changes.
struct Running {
  std::mutex mu;  // one reload at a time
  std::string folder;
  conf::ConfigPtr config;
  std::vector<Served> shares;
  tolmfs::Server* server = nullptr;
  auth::Gate* gate = nullptr;
  std::vector<std::string> addresses;  // listened on
  bool tls = false;
};

// Whether trace lines are wanted: cfg (null: no file) does not turn them
// off and standard output goes somewhere.
bool TraceWanted(const conf::Config* cfg);

// Reloads on every SIGHUP, on the signal watcher's thread. REQUIRES: run
// is filled in and lives as long as the process.
void WatchReload(Running& run);

}  // namespace startup
