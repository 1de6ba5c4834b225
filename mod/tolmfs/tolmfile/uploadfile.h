// UploadFile: a file written aside. Its descriptor is an unnamed file
// (O_TMPFILE) in the path's folder, and Close gives it the path (see
// Placement). Until then the path keeps what it held; Discard, or
// destruction without Close, drops the unnamed file and leaves the path as
// it was.
//
// Thread safety: an UploadFile belongs to one request.
#pragma once

#include <functional>
#include <string>

#include "mod/tolmfs/tolmfile/localfile.h"

namespace tolmfile {

// How a file written aside reaches its path when it is closed.
struct Placement {
  enum class Kind {
    kCreate,           // the path was free: link the file there, or replace
                       // what has appeared there since
    kCreateExclusive,  // the same, but something at the path is AlreadyExists
    kReplace,          // link to a hidden name beside the path, then rename
                       // it over the path
  };
  Kind kind = Kind::kCreate;
  // The rename of kReplace (the system-call seam's).
  std::function<int(const char* oldPath, const char* newPath)> rename;
  // Where the file is put: the name a symbolic link at the path leads to,
  // or empty for the path itself.
  std::string at;
};

class UploadFile : public LocalFile {
 public:
  // Takes ownership of fd, an unnamed file in localPath's folder.
  UploadFile(int fd, std::string localPath, Placement placement);
  ~UploadFile() override;

  // Puts the file in place (unless discarded), then closes it: on success
  // the path (or the name its link leads to) holds exactly what was
  // written; on failure ("link path: reason", "rename path: reason",
  // naming where it was to go; AlreadyExists for kCreateExclusive when
  // something appeared at the path) it keeps what it held and no temporary
  // name is left behind.
  Error Close() override;
  // Close will only drop the file.
  void Discard() override { discarded_ = true; }

 private:
  Error putInPlace();

  Placement placement_;
  bool discarded_ = false;
};

}  // namespace tolmfile
