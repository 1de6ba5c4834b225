// The shares start-up serves: those of the configuration file, or the
// built-in root folders, and the workers made for them.
#pragma once

#include <vector>

#include "conf/config.h"
#include "mod/tolmfs/tolmfs.h"
#include "platform/base/error.h"

namespace startup {

// The shares a configuration serves: its own, or the built-in root folders.
std::vector<conf::Share> SharesOf(const conf::Config* cfg);

// The share as it runs: configured settings and the worker made for them.
struct Served {
  conf::Share share;
  tolmfs::WorkerPtr worker;
};

// Makes the workers of shares; on failure *err names the share (in a
// configuration) or the folder, and nothing is made.
std::vector<Served> MakeWorkers(const conf::Config* cfg, const std::vector<conf::Share>& shares,
                                platform::Error* err);

// Whether two shares are served alike (name, folder, read-only), so that
// a reload keeps the worker of one for the other.
bool SameShare(const conf::Share& a, const conf::Share& b);

}  // namespace startup
