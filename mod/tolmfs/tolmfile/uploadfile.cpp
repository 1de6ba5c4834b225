#include "mod/tolmfs/tolmfile/uploadfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mod/tolmfs/tolmfile/hiddenname.h"

namespace tolmfile {

namespace {

constexpr std::string_view kPutTag = "put";
// Tries at a fresh hidden name when the one drawn exists already.
constexpr int kHiddenNameTries = 4;

}  // namespace

UploadFile::UploadFile(int fd, std::string localPath, Placement placement)
    : LocalFile(fd, std::move(localPath)), placement_(std::move(placement)) {}

UploadFile::~UploadFile() {
  // Never closed means never finished: the file is dropped, never put in
  // place half-written.
  discarded_ = true;
  Close();
}

Error UploadFile::Close() {
  Error err;
  // Linked while still open: the unnamed file vanishes with its last
  // descriptor.
  if (fd_ >= 0 && !discarded_) err = putInPlace();
  Error closed = LocalFile::Close();
  return err ? err : closed;
}

Error UploadFile::putInPlace() {
  // linkat reaches an unnamed file through its /proc entry; AT_EMPTY_PATH
  // would need a capability the server need not have.
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  const std::string& at = placement_.at.empty() ? path_ : placement_.at;
  if (placement_.kind != Placement::Kind::kReplace) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, at.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    int errnum = errno;
    if (errnum != EEXIST || placement_.kind == Placement::Kind::kCreateExclusive)
      return Error::FromErrno("link", at, errnum);
    // Something appeared at the path during the write: replaced like an
    // old file.
  }
  std::string temp;
  for (int attempt = 1;; ++attempt) {
    temp = HiddenNameBeside(at, kPutTag);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    int errnum = errno;
    if (errnum != EEXIST || attempt == kHiddenNameTries)
      return Error::FromErrno("link", at, errnum);
  }
  // One rename: at every instant the name holds the old file or the new.
  if (placement_.rename(temp.c_str(), at.c_str()) != 0) {
    int errnum = errno;
    ::unlink(temp.c_str());
    return Error::FromErrno("rename", at, errnum);
  }
  return {};
}

}  // namespace tolmfile
