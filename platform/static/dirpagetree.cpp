#include "platform/static/dirpagetree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/path/path.h"

namespace http {

namespace {

using platform::Error;

PageInfo InfoOf(std::string name, const struct stat& st) {
  return PageInfo{std::move(name), int64_t(st.st_size), S_ISDIR(st.st_mode),
                  platform::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

class LocalFile : public PageFile {
 public:
  LocalFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~LocalFile() override { close(fd_); }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  std::size_t Read(std::span<char> buf, Error* err) override {
    while (true) {
      ssize_t n = read(fd_, buf.data(), buf.size());
      if (n >= 0) return std::size_t(n);
      if (errno == EINTR) continue;
      *err = Error::FromErrno("read", path_, errno);
      return 0;
    }
  }

  int64_t Seek(int64_t offset, int whence, Error* err) override {
    off_t pos = lseek(fd_, off_t(offset), whence);
    if (pos < 0) *err = Error::FromErrno("seek", path_, errno);
    return int64_t(pos);
  }

  int Fd() const override { return fd_; }

  PageInfo Stat(Error* err) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      *err = Error::FromErrno("stat", path_, errno);
      return {};
    }
    return InfoOf(path::Base(path_), st);
  }

  std::vector<PageInfo> Readdir(Error* err) override {
    std::vector<PageInfo> out;
    // fdopendir takes the descriptor it is given, so it gets a copy.
    int d = dup(fd_);
    DIR* dir = d < 0 ? nullptr : fdopendir(d);
    if (dir == nullptr) {
      *err = Error::FromErrno("readdir", path_, errno);
      if (d >= 0) close(d);
      return out;
    }
    rewinddir(dir);
    while (true) {
      errno = 0;
      struct dirent* e = readdir(dir);
      if (e == nullptr) {
        if (errno != 0) *err = Error::FromErrno("readdir", path_, errno);
        break;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      // Links are followed; a dangling one is listed as itself.
      struct stat st;
      if (fstatat(dirfd(dir), e->d_name, &st, 0) != 0 &&
          fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while being listed
        *err = Error::FromErrno("stat", path::Join(path_, n), errno);
        break;
      }
      out.push_back(InfoOf(std::string(n), st));
    }
    closedir(dir);
    return out;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::unique_ptr<PageFile> DirPageTree::Open(std::string_view name, platform::Error* err) {
  if (name.find('\0') != std::string_view::npos) {
    *err = Error::New("open: invalid character in file path", platform::kInvalid);
    return nullptr;
  }
  std::string rooted(name.starts_with('/') ? "" : "/");
  rooted += name;
  std::string clean = path::Clean(rooted);
  // The root itself is opened by its own name, so a root that is a file
  // opens too (and is then refused by the page server, not as missing).
  std::string full = clean == "/" ? root_ : root_ + clean;
  // O_NONBLOCK: a named pipe in the folder must not hold the request.
  int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int errnum = errno;
    // A page below a page is as missing as a page that is not there.
    *err = errnum == ENOTDIR ? Error::FromErrno("open", full, errnum, platform::kNotExist)
                             : Error::FromErrno("open", full, errnum);
    return nullptr;
  }
  return std::make_unique<LocalFile>(fd, full);
}

}  // namespace http
