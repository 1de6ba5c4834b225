// The virtual root directory of the share: vObject (an open directory that
// lists the registered root folders), its entry information
// vObjectFileInfo, and the record both share, vObjectProperties.
//
// Records are made per call, filled in once and never changed, so nothing
// is cached between requests. A vObject belongs to one request; its
// properties may be shared by any number of readers.
#pragma once

#include <memory>
#include <string>

#include "mod/tolmfs/typedef.h"

namespace tolmfs {

class RootRouter;

struct vObjectProperties {
  std::string name;
  int64_t size = 0;
  FileMode mode = ModeDir;  // the directory bit alone
  Time modTime;
  bool isDir = true;
};

using vObjectPropertiesPtr = std::shared_ptr<const vObjectProperties>;

// A new record for a virtual directory named name, made now.
vObjectPropertiesPtr newDirProperties(std::string name);

class vObjectFileInfo : public EntryInfo {
 public:
  explicit vObjectFileInfo(vObjectPropertiesPtr properties) : properties(std::move(properties)) {}

  std::string Name() const override { return properties->name; }
  int64_t Size() const override { return properties->size; }
  FileMode Mode() const override { return properties->mode; }
  Time ModTime() const override { return properties->modTime; }
  bool IsDir() const override { return properties->isDir; }
  const StatData* Sys() const override { return sys; }

  vObjectPropertiesPtr properties;
  const StatData* sys = nullptr;  // always empty
};

// Every operation first writes its line ("Read called", ...) through the
// router's sink. Read, Write and Seek do nothing and succeed.
class vObject : public DavFile {
 public:
  vObject(vObjectPropertiesPtr properties, RootRouter* parent)
      : properties(std::move(properties)), parent(parent) {}

  Error Close() override;
  std::size_t Read(std::span<char> buf, Error* err) override;
  int64_t Seek(int64_t offset, int whence, Error* err) override;
  // One directory entry per registered root folder, named by its root path
  // (/test). count is ignored: every call returns the whole list.
  std::vector<EntryInfoPtr> Readdir(int count, Error* err) override;
  EntryInfoPtr Stat(Error* err) override;
  std::size_t Write(std::span<const char> buf, Error* err) override;

  // A new entry information over this object's properties, sys empty.
  EntryInfoPtr GetFileInfo() const;

  vObjectPropertiesPtr properties;
  RootRouter* parent;
};

}  // namespace tolmfs
