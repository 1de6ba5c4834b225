// LocalFile: a local file or directory open on its path, as the
// file-system contract wants it.
//
// A LocalFile owns its descriptor (closed by Close or the destructor) and,
// once listed, a directory stream over a duplicate of it (dirstream.h).
// Errors name the operation and the local path ("read /srv/web/a: is a
// directory").
//
// The two kinds of file that do more derive from it: an upload written
// aside (uploadfile.h) and a read-only file that knows its entry and
// version (readonlyfile.h). They reach the descriptor and the stream
// through the protected members, after their own preparation.
//
// Every LocalFile offers the fast paths (fastpaths.h): its descriptor and
// a listing of names alone.
//
// Thread safety: a LocalFile belongs to one request.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "mod/tolmfs/fastpaths.h"
#include "mod/tolmfs/tolmfile/dirstream.h"
#include "mod/tolmfs/typedef.h"

namespace tolmfile {

using tolmfs::DavFile;
using tolmfs::EntryInfoPtr;
using tolmfs::Error;

class LocalFile : public DavFile, public tolmfs::FastPaths {
 public:
  // Takes ownership of fd, opened on localPath.
  LocalFile(int fd, std::string localPath);
  ~LocalFile() override;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // Closes the stream and the descriptor; "close path: reason" when the
  // system reports a failure (the descriptor is gone all the same).
  Error Close() override;
  std::size_t Read(std::span<char> buf, Error* err) override;
  int64_t Seek(int64_t offset, int whence, Error* err) override;
  // As DirStream::Readdir.
  std::vector<EntryInfoPtr> Readdir(int count, Error* err) override;
  EntryInfoPtr Stat(Error* err) override;
  // Writes the whole buffer unless the system fails.
  std::size_t Write(std::span<const char> buf, Error* err) override;
  // futimens on the descriptor; "utimes path: reason" on failure.
  Error SetModTime(tolmfs::Time t) override;
  FastPaths* Fast() override { return this; }

  // As DirStream::Names.
  bool ReaddirNames(std::vector<std::string>* names, Error* err) override;
  // The caller may move the position.
  int Fd() const override { return fd_; }

 protected:
  // -1 once closed (or, for a read-only file, while its open is pending).
  mutable int fd_;
  std::string path_;
  DirStream dir_;
};

}  // namespace tolmfile
