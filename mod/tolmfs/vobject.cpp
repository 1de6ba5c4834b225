/*
 * Presents the share's root as a directory with no disk folder behind it. Operations trace through
 * the owning router first; Readdir then asks that router's server for the registered root paths
 * and makes a fresh record for each, while Stat wraps the properties the object already holds.
 */
#include "mod/tolmfs/vobject.h"

#include "mod/tolmfs/router.h"
#include "mod/tolmfs/tolmfs.h"

namespace tolmfs {

namespace {
// The trace texts of the virtual root directory.
constexpr std::string_view kClose = "Close called";
constexpr std::string_view kRead = "Read called";
constexpr std::string_view kSeek = "Seek called";
constexpr std::string_view kWrite = "Write called";
constexpr std::string_view kReaddir = "Readdir called";
constexpr std::string_view kStat = "Stat called";
}  // namespace

vObjectPropertiesPtr newDirProperties(std::string name) {
  auto p = std::make_shared<vObjectProperties>();
  p->name = std::move(name);
  p->size = 0;
  p->mode = ModeDir;
  // Taken at creation, so two listings can give the same root folder different modification times.
  p->modTime = platform::Now();
  p->isDir = true;
  return p;
}

Error vObject::Close() {
  parent->trace(kClose);
  return {};
}

std::size_t vObject::Read(std::span<char>, Error* err) {
  parent->trace(kRead);
  *err = {};
  return 0;
}

int64_t vObject::Seek(int64_t, int, Error* err) {
  parent->trace(kSeek);
  *err = {};
  return 0;
}

std::size_t vObject::Write(std::span<const char>, Error* err) {
  parent->trace(kWrite);
  *err = {};
  return 0;
}

std::vector<EntryInfoPtr> vObject::Readdir(int, Error* err) {
  parent->trace(kReaddir);
  std::vector<EntryInfoPtr> folderList;
  // The first parent is the router, the second its server.
  std::vector<std::string> roots = parent->parent->GetRegisteredRootFolders(err);
  if (*err) return folderList;
  folderList.reserve(roots.size());
  for (std::string& root : roots) {
    // The temporary vObject dies with this statement; the entry stays valid because it shares
    // ownership of the properties.
    folderList.push_back(
        parent->newVirtualObject(newDirProperties(std::move(root)))->GetFileInfo());
  }
  return folderList;
}

EntryInfoPtr vObject::Stat(Error* err) {
  parent->trace(kStat);
  *err = {};
  return GetFileInfo();
}

EntryInfoPtr vObject::GetFileInfo() const {
  return std::make_shared<vObjectFileInfo>(properties);
}

}  // namespace tolmfs
