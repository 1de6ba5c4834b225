// Worker: the record that stands for one root folder of the share: its
// root path (the registry key, for example /test), the local folder and the
// folder router that serves it.
//
// Thread safety: made at start-up and never changed afterwards, so any
// number of threads may read it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "mod/tolmfs/tolmfile/tolmdir.h"
#include "mod/tolmfs/typedef.h"

namespace tolmworker {

using tolmfs::Error;

struct Worker {
  std::string RootPath;  // "/" + node name; the key in the registry
  std::string DiskUUID;  // empty for every worker NewWorker makes
  std::string DiskPath;  // empty for every worker NewWorker makes
  std::string Subpath;   // absolute path of the local folder
  bool ReadOnly = false;
  bool AutoMount = false;
  std::unique_ptr<tolmfile::RouterDir> Filesystem;  // owned

  // Describe(this), made at the first call: a worker does not change
  // once it serves, and every Stat writes the text.
  const std::string& Described() const;

 private:
  mutable std::once_flag describedOnce_;
  mutable std::string described_;
};

// A worker for the folder mountPath (made absolute against the working
// directory and cleaned) under the root path "/" + nodeName (nodeName kept
// as it is when it already begins with "/"). Fails only when the folder
// does not exist; the error names its absolute path. A read-only worker's
// router refuses every change.
std::shared_ptr<Worker> NewWorker(std::string_view nodeName, std::string_view mountPath, Error* err,
                                  bool readOnly = false);

// One line for the trace: the fields in declaration order,
// "{RootPath:/test DiskUUID: DiskPath: Subpath:/srv/web ReadOnly:false
// AutoMount:false Filesystem:{Prefix:/test DiskPath:/srv/web ReadOnly:false}}",
// the router shown by its own fields rather than by an address; "<nil>"
// for no worker (and for a worker without a router, in its place).
std::string Describe(const Worker* worker);

}  // namespace tolmworker
