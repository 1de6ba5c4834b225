/*
 * Serves the file contract with plain system calls on one descriptor, turning a failed call's
 * errno into an Error, while listings are handed to dir_, which works from the same descriptor.
 * Close puts -1 in fd_, and the calls after it rely on that value to fail instead of reaching
 * another file.
 */
#include "mod/tolmfs/tolmfile/localfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mod/tolmfs/tolmfile/localentry.h"
#include "mod/tolmfs/tolmfile/version.h"
#include "platform/path/path.h"

namespace tolmfile {

namespace {

constexpr const char* kShortWrite = "short write";

}  // namespace

LocalFile::LocalFile(int fd, std::string localPath) : fd_(fd), path_(std::move(localPath)) {}

LocalFile::~LocalFile() {
  // The error is dropped, as a destructor has nobody to give it to. After an earlier Close this
  // finds fd_ at -1 and closes nothing twice.
  LocalFile::Close();
}

Error LocalFile::Close() {
  Error err;
  dir_.Close();
  if (fd_ >= 0) {
    // The descriptor is gone whatever close answers; never retry it.
    if (::close(fd_) != 0 && errno != EINTR) err = Error::FromErrno("close", path_, errno);
    // Without this a second Close could hit a number the system has since given to another file.
    fd_ = -1;
  }
  return err;
}

std::size_t LocalFile::Read(std::span<char> buf, Error* err) {
  *err = {};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    // May be fewer bytes than asked for; 0 with no error is the end of the file.
    if (n >= 0) return std::size_t(n);
    if (errno == EINTR) continue;
    *err = Error::FromErrno("read", path_, errno);
    return 0;
  }
}

std::size_t LocalFile::Write(std::span<const char> buf, Error* err) {
  *err = {};
  std::size_t done = 0;
  while (done < buf.size()) {
    // Goes on where the last write stopped: if 6 of 10 bytes were taken, the next call offers the
    // 4 from offset 6.
    ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = Error::FromErrno("write", path_, errno);
      return done;
    }
    // No progress and no errno: going round again could loop forever.
    if (n == 0) {
      *err = Error::New(kShortWrite);
      return done;
    }
    done += std::size_t(n);
  }
  return done;
}

int64_t LocalFile::Seek(int64_t offset, int whence, Error* err) {
  *err = {};
  off_t pos = ::lseek(fd_, off_t(offset), whence);
  if (pos < 0) {
    *err = Error::FromErrno("seek", path_, errno);
    return 0;
  }
  return int64_t(pos);
}

Error LocalFile::SetModTime(tolmfs::Time t) {
  if (fd_ < 0) return Error::FromErrno("utimes", path_, EBADF);
  const int64_t ns = platform::UnixNanos(t);
  int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
  // Division rounds towards zero, but tv_nsec must not be negative: -1 ns gives 0 s and -1 ns,
  // which becomes -1 s and 999999999 ns.
  if (nsec < 0) {
    sec -= 1;
    nsec += 1000000000;
  }
  // UTIME_OMIT leaves the access time as it is.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(sec), long(nsec)}};
  if (::futimens(fd_, times) != 0) return Error::FromErrno("utimes", path_, errno);
  return {};
}

EntryInfoPtr LocalFile::Stat(Error* err) {
  *err = {};
  struct stat st;
  if (StatFd(fd_, &st) != 0) {
    *err = Error::FromErrno("stat", path_, errno);
    return nullptr;
  }
  return std::make_shared<LocalEntryInfo>(path::Base(path_), st);
}

bool LocalFile::ReaddirNames(std::vector<std::string>* names, Error* err) {
  *names = dir_.Names(fd_, path_, err);
  // True even when the listing failed, so the caller has to look at *err.
  return true;
}

std::vector<EntryInfoPtr> LocalFile::Readdir(int count, Error* err) {
  return dir_.Readdir(fd_, path_, count, err);
}

}  // namespace tolmfile
