// LocalFile and LocalEntryInfo: an open local file or directory and the
// entry information of a local path, as the file-system contract wants them.
//
// A LocalFile owns its descriptor (closed by Close or the destructor) and,
// once listed, a directory stream over a duplicate of it. Errors name the
// operation and the local path ("read /srv/web/a: is a directory").
//
// Thread safety: a LocalFile belongs to one request; LocalEntryInfo is
// immutable and may be shared freely.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "mod/tolmfs/typedef.h"

namespace tolmfile {

using tolmfs::DavFile;
using tolmfs::EntryInfo;
using tolmfs::EntryInfoPtr;
using tolmfs::Error;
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

class LocalFile : public DavFile {
 public:
  // Takes ownership of fd, opened on localPath.
  LocalFile(int fd, std::string localPath);
  ~LocalFile() override;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  Error Close() override;
  std::size_t Read(std::span<char> buf, Error* err) override;
  int64_t Seek(int64_t offset, int whence, Error* err) override;
  // Lists the directory in the operating system's order, without "." and
  // "..". count <= 0 returns every remaining entry; count > 0 at most count
  // entries, and the next call continues where this one stopped (an empty
  // list once everything was returned). Entries follow symbolic links; a
  // dangling link is reported as the link itself.
  std::vector<EntryInfoPtr> Readdir(int count, Error* err) override;
  EntryInfoPtr Stat(Error* err) override;
  // Writes the whole buffer unless the system fails.
  std::size_t Write(std::span<const char> buf, Error* err) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  DIR* dir_ = nullptr;
  std::string path_;
};

}  // namespace tolmfile
