// LocalEntryInfo: the entry information of a local path, as a stat showed
// it, in the form the file-system contract wants.
//
// Thread safety: immutable; share it freely.
#pragma once

#include <sys/stat.h>

#include <string>

#include "mod/tolmfs/typedef.h"

namespace tolmfile {

using tolmfs::EntryInfo;
using tolmfs::FileMode;

// The mode word for a stat result: ModeDir for a directory plus the nine
// permission bits; other file types carry their permission bits only.
FileMode ModeFromStat(const struct stat& st);

class LocalEntryInfo : public EntryInfo {
 public:
  LocalEntryInfo(std::string name, const struct stat& st);

  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  FileMode Mode() const override { return mode_; }
  tolmfs::Time ModTime() const override { return modTime_; }
  bool IsDir() const override { return (mode_ & tolmfs::ModeDir) != 0; }
  const tolmfs::StatData* Sys() const override { return &sys_; }

 private:
  std::string name_;
  int64_t size_;
  FileMode mode_;
  tolmfs::Time modTime_;
  tolmfs::StatData sys_;
};

}  // namespace tolmfile
