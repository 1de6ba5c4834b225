// Lock discovery as PROPFIND answers it: the DAV:activelock elements of a
// resource's locks, and the locks of a listing read once per folder.
#pragma once

#include <string>
#include <vector>

#include "mod/webdav/locksystem.h"

namespace webdav {

// Appends one DAV:activelock element per lock.
void AppendActiveLocks(std::string& out, const std::vector<ActiveLock>& locks);

// What PROPFIND tells lock discovery of the listing under way: the folders
// (resource paths) whose members follow, from the walk's outermost open
// one in, so that the first entry of a folder whose discovery is asked for
// reads the locks of the folder and all its members in one query.
class ListingDiscovery {
 public:
  // The walk enters folder: it and its members follow; folders entered
  // before that it is not below are done.
  void Enter(std::string folder);
  // The locks over resource as the lock system's Covering gives them, by
  // the query of the folder it is or lies in when that was entered.
  std::vector<ActiveLock> Of(LockSystem& ls, const std::string& resource);

 private:
  struct Level {
    std::string folder;
    bool read = false;
    ListingLocks locks;
  };
  std::vector<Level> open_;
};

}  // namespace webdav
