// DirStream: the listing of an open local directory, over a duplicate of
// its descriptor so that the file stays the one owner of its own.
//
// Errors name the operation and the local path ("readdirent /srv/web/a:
// not a directory", "lstat /srv/web/a/b: permission denied").
//
// Thread safety: belongs to the file that made it, so to one request.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include "mod/tolmfs/typedef.h"

namespace tolmfile {

class DirStream {
 public:
  DirStream() = default;
  ~DirStream() { Close(); }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;

  // Lists the directory open as fd (path names it in errors) in the
  // operating system's order, without "." and "..". The stream is opened at
  // the first call and goes on from where the last one stopped. count <= 0
  // returns every remaining entry; count > 0 at most count entries (an
  // empty list once everything was returned). Entries follow symbolic
  // links; a dangling link is reported as the link itself.
  std::vector<tolmfs::EntryInfoPtr> Readdir(int fd, const std::string& path, int count,
                                            tolmfs::Error* err);
  // The names alone. Only the first entry is looked up, since looking up
  // one fails as looking up any would (the folder's search permission).
  std::vector<std::string> Names(int fd, const std::string& path, tolmfs::Error* err);
  // Closes the stream, if open; the next listing starts a new one.
  void Close();

 private:
  bool open(int fd, const std::string& path, tolmfs::Error* err);
  // The stream's next entry other than "." and ".."; nullptr at the end
  // or, with *err set, on a failure.
  struct dirent* next(const std::string& path, tolmfs::Error* err);

  DIR* dir_ = nullptr;
};

}  // namespace tolmfile
