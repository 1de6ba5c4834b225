#include "mod/tolmfs/tolmfile/readonlyfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "mod/tolmfs/tolmfile/localentry.h"
#include "mod/tolmfs/tolmfile/typememo.h"
#include "platform/path/path.h"

namespace tolmfile {

ReadOnlyFile::ReadOnlyFile(int fd, std::string localPath, const struct stat& st, const Version& v,
                           bool nonblock, bool moved, LocalMemo* memo)
    : LocalFile(fd, std::move(localPath)),
      st_(st),
      version_(v),
      pending_(fd < 0),
      nonblock_(nonblock),
      moved_(moved),
      memo_(memo) {}

ReadOnlyFile::ReadOnlyFile(std::string localPath, const struct stat& st, const Version& v,
                           SmallFiles::Bytes bytes, LocalMemo* memo)
    : ReadOnlyFile(-1, std::move(localPath), st, v, false, false, memo) {
  bytes_ = std::move(bytes);
}

ReadOnlyFile::~ReadOnlyFile() {
  Close();
}

int ReadOnlyFile::ready(Error* err) const {
  if (pending_ && !closed_) {
    // Non-blocking, as every open: the entry may have become a pipe.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      *err = Error::FromErrno("open", path_, errno);
      return -1;
    }
    fd_ = fd;
    pending_ = false;
    const int64_t clock = ClockSec();
    struct stat now;
    if (StatFd(fd, &now) != 0) {
      nonblock_ = false;
      version_ = Version();  // what is read stands for nothing known
    } else {
      nonblock_ = S_ISREG(now.st_mode);
      // The path may hold another file than the Stat saw: the one opened
      // is what is read, so it is what this file is.
      if (!version_.Is(now)) {
        st_ = now;
        version_ = Version(now, clock);
      }
    }
  }
  if (nonblock_ && fd_ >= 0) {
    // Only O_NONBLOCK of the settable flags was given at the open.
    ::fcntl(fd_, F_SETFL, 0);
    nonblock_ = false;
  }
  return fd_;
}

bool ReadOnlyFile::readyToMove(Error* err) {
  *err = {};
  if (ready(err) < 0 && *err) return false;
  moved_ = true;
  return true;
}

bool ReadOnlyFile::Content(std::string_view* bytes) {
  if (bytes_ == nullptr) {
    // Only a request's own reads fill the table, and only with a file
    // read whole as it was opened.
    if (memo_ == nullptr || closed_ || !SmallFiles::Keepable(st_, version_)) return false;
    Error err;
    int fd = ready(&err);
    // A pending open may have found another file, which must qualify too.
    if (fd < 0 || !SmallFiles::Keepable(st_, version_)) return false;
    auto read = std::make_shared<std::string>(std::size_t(st_.st_size), '\0');
    std::size_t got = 0;
    while (got < read->size()) {
      ssize_t n = ::pread(fd, read->data() + got, read->size() - got, off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // shorter than opened, or failing: read as usual
      got += std::size_t(n);
    }
    // A change while it was read gives another version (version_ has
    // settled), so these bytes are never found for the new file.
    bytes_ = std::move(read);
    SmallFiles::Keep(path_, version_, bytes_);
  }
  *bytes = *bytes_;
  return true;
}

bool ReadOnlyFile::KnownType(std::string* type) {
  return !closed_ && RememberedType(version_, type);
}

void ReadOnlyFile::SniffedType(std::string_view type) {
  // Read from version_: a pending open that found another file made its
  // version this file's before the first byte was read.
  if (!closed_) RememberType(version_, type);
}

int ReadOnlyFile::Fd() const {
  // Kept bytes have no descriptor; reading them gives the same content.
  if (bytes_ != nullptr) return -1;
  Error ignored;
  int fd = ready(&ignored);
  // copy_file_range moves it, so a kept descriptor is sought back first.
  moved_ = true;
  return fd;
}

Error ReadOnlyFile::Close() {
  closed_ = true;
  if (fd_ >= 0 && memo_ != nullptr && Reusable(st_)) {
    dir_.Close();
    memo_->Keep(path_, LocalMemo::Kept{fd_, st_, version_, nonblock_, moved_});
    fd_ = -1;
    return {};
  }
  return LocalFile::Close();
}

std::size_t ReadOnlyFile::Read(std::span<char> buf, Error* err) {
  *err = {};
  if (bytes_ != nullptr && !closed_) {
    std::size_t n = std::min(buf.size(), bytes_->size() - std::min(pos_, bytes_->size()));
    bytes_->copy(buf.data(), n, std::min(pos_, bytes_->size()));
    pos_ += n;
    return n;
  }
  if (!readyToMove(err)) return 0;
  return LocalFile::Read(buf, err);
}

std::size_t ReadOnlyFile::Write(std::span<const char> buf, Error* err) {
  if (!readyToMove(err)) return 0;
  return LocalFile::Write(buf, err);
}

int64_t ReadOnlyFile::Seek(int64_t offset, int whence, Error* err) {
  *err = {};
  if (bytes_ != nullptr && !closed_) {
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? int64_t(pos_)
                                        : int64_t(bytes_->size());
    if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || base + offset < 0) {
      *err = Error::FromErrno("seek", path_, EINVAL);
      return 0;
    }
    pos_ = std::size_t(base + offset);
    return int64_t(pos_);
  }
  if (!readyToMove(err)) return 0;
  return LocalFile::Seek(offset, whence, err);
}

std::vector<EntryInfoPtr> ReadOnlyFile::Readdir(int count, Error* err) {
  if (!readyToMove(err)) return {};
  return LocalFile::Readdir(count, err);
}

bool ReadOnlyFile::ReaddirNames(std::vector<std::string>* names, Error* err) {
  if (!readyToMove(err)) {
    names->clear();
    return true;
  }
  return LocalFile::ReaddirNames(names, err);
}

Error ReadOnlyFile::SetModTime(tolmfs::Time t) {
  Error err;
  if (ready(&err) < 0 && err) return err;
  err = LocalFile::SetModTime(t);
  // The entry as opened is what Stat and the request's memo report.
  if (err.ok()) {
    struct stat st;
    if (::fstat(fd_, &st) == 0) st_ = st;
  }
  return err;
}

EntryInfoPtr ReadOnlyFile::Stat(Error* err) {
  *err = {};
  return std::make_shared<LocalEntryInfo>(path::Base(path_), st_);
}

}  // namespace tolmfile
