#include "mod/tolmfs/tolmfile/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/base/cooperate.h"

namespace tolmfile {

namespace {

constexpr std::size_t kCopyBuffer = 32 * 1024;
// A file larger than this has its content copied on the offload pool: a
// cold disk may hold each read for long, while for a small file the
// hand-off costs more than the copy.
constexpr off_t kOffloadAbove = 256 * 1024;
// How many buffers one step of a content copy moves (4 MiB), so that one
// offloaded call stays bounded.
constexpr std::size_t kPieceBuffers = 128;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens a directory stream without following a final symbolic link.
DirPtr openDirNoFollow(const std::string& path, int* errnum) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *errnum = errno;
    return nullptr;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    *errnum = errno;
    ::close(fd);
  }
  return DirPtr(d);
}

bool isDot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

std::string child(const std::string& dir, const char* name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  return p.append(name);
}

bool entryIsDir(int dfd, const struct dirent* ent) {
  if (ent->d_type != DT_UNKNOWN) return ent->d_type == DT_DIR;
  struct stat st;
  return ::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Copies up to kPieceBuffers buffers of content from in to out; sets *eof
// once the source has ended.
Error copyPiece(int in, int out, std::vector<char>& buf, const std::string& src,
                const std::string& dst, const SysOps& ops, bool* eof) {
  for (std::size_t i = 0; i < kPieceBuffers;) {
    platform::Pace();
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", src, errno);
    }
    if (n == 0) {
      *eof = true;
      return {};
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ops.write(out, buf.data() + done, std::size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Error::FromErrno("write", dst, w < 0 ? errno : EIO);
      done += w;
    }
    ++i;
  }
  return {};
}

Error copyFile(const std::string& src, const std::string& dst, const struct stat& st,
               const SysOps& ops) {
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.fd < 0) return Error::FromErrno("open", src, errno);
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) return Error::FromErrno("open", dst, errno);
  std::vector<char> buf(kCopyBuffer);
  const bool offload = st.st_size > kOffloadAbove;
  for (bool eof = false; !eof;) {
    Error err;
    auto piece = [&] { err = copyPiece(in.fd, out.fd, buf, src, dst, ops, &eof); };
    if (offload)
      platform::Offload(piece);
    else
      piece();
    if (err) return err;
  }
  if (::fchmod(out.fd, st.st_mode & 0777) != 0) return Error::FromErrno("chmod", dst, errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.fd, times);  // keeping the times is a courtesy, not a failure
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return Error::FromErrno("close", dst, errno);
  return {};
}

Error copyLink(const std::string& src, const std::string& dst, const struct stat& st) {
  std::vector<char> target(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1);
  ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
  if (n < 0) return Error::FromErrno("readlink", src, errno);
  if (std::size_t(n) >= target.size()) return Error::FromErrno("readlink", src, ENAMETOOLONG);
  target[std::size_t(n)] = 0;
  if (::symlink(target.data(), dst.c_str()) != 0) return Error::FromErrno("symlink", dst, errno);
  return {};
}

// Copies one entry that is not a directory.
Error copyLeaf(const std::string& src, const std::string& dst, const struct stat& st,
               const SysOps& ops) {
  if (S_ISREG(st.st_mode)) return copyFile(src, dst, st, ops);
  if (S_ISLNK(st.st_mode)) return copyLink(src, dst, st);
  if (S_ISFIFO(st.st_mode)) {
    if (::mkfifo(dst.c_str(), st.st_mode & 0777) != 0)
      return Error::FromErrno("mkfifo", dst, errno);
    return {};
  }
  // Sockets and device nodes have no meaning on another file system.
  return Error::FromErrno("copy", src, ENOTSUP);
}

struct CopyFrame {
  std::string src;
  std::string dst;
  struct stat st;
  bool listed = false;
};

// The copy proper; the caller cleans up on failure.
Error copyWalk(const std::string& src, const std::string& dst, const SysOps& ops, bool* made) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return Error::FromErrno("lstat", src, errno);
  if (!S_ISDIR(st.st_mode)) {
    Error err = copyLeaf(src, dst, st, ops);
    // Anything but a failure to create dst means dst now exists.
    *made = err.ok() || ::lstat(dst.c_str(), &st) == 0;
    return err;
  }
  std::vector<CopyFrame> stack;
  std::vector<CopyFrame> finished;  // children before their parents
  stack.push_back({src, dst, st});
  while (!stack.empty()) {
    if (stack.back().listed) {
      finished.push_back(std::move(stack.back()));
      stack.pop_back();
      continue;
    }
    stack.back().listed = true;
    const std::string dirSrc = stack.back().src;
    const std::string dirDst = stack.back().dst;
    if (::mkdir(dirDst.c_str(), 0700) != 0) return Error::FromErrno("mkdir", dirDst, errno);
    *made = true;
    int errnum = 0;
    DirPtr d = openDirNoFollow(dirSrc, &errnum);
    if (!d) return Error::FromErrno("open", dirSrc, errnum);
    std::vector<CopyFrame> subdirs;
    for (;;) {
      platform::Pace();
      errno = 0;
      struct dirent* ent = ::readdir(d.get());
      if (ent == nullptr) {
        if (errno != 0) return Error::FromErrno("readdirent", dirSrc, errno);
        break;
      }
      if (isDot(ent->d_name)) continue;
      struct stat cst;
      std::string csrc = child(dirSrc, ent->d_name);
      std::string cdst = child(dirDst, ent->d_name);
      if (::fstatat(::dirfd(d.get()), ent->d_name, &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        return Error::FromErrno("lstat", csrc, errno);
      }
      if (S_ISDIR(cst.st_mode)) {
        subdirs.push_back({std::move(csrc), std::move(cdst), cst});
      } else if (Error err = copyLeaf(csrc, cdst, cst, ops)) {
        return err;
      }
    }
    for (auto& f : subdirs) stack.push_back(std::move(f));
  }
  // Directory permission bits only once everything is in place: a
  // read-only directory can still be filled, and a failed copy (all its
  // directories still 0700) can still be removed.
  for (const CopyFrame& f : finished) {
    platform::Pace();
    if (::chmod(f.dst.c_str(), f.st.st_mode & 0777) != 0)
      return Error::FromErrno("chmod", f.dst, errno);
    const struct timespec times[2] = {f.st.st_atim, f.st.st_mtim};
    ::utimensat(AT_FDCWD, f.dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return {};
}

}  // namespace

SysOps RealSysOps() {
  return SysOps{
      [](const char* o, const char* n) { return ::rename(o, n); },
      [](int fd, const void* buf, std::size_t count) { return ::write(fd, buf, count); },
      [](const char* a, const char* b) {
        return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
      },
  };
}

Error RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Error::FromErrno("remove", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Error::FromErrno("remove", path, errno);
    return {};
  }

  struct Frame {
    std::string path;
    bool listed = false;
  };
  std::vector<Frame> stack{{path}};
  Error first;
  auto note = [&first](const std::string& p, int errnum) {
    if (first.ok()) first = Error::FromErrno("remove", p, errnum);
  };
  while (!stack.empty()) {
    if (stack.back().listed) {
      // The children are done (or failed); the directory goes now if it can.
      if (::rmdir(stack.back().path.c_str()) != 0 && errno != ENOENT)
        note(stack.back().path, errno);
      stack.pop_back();
      continue;
    }
    stack.back().listed = true;
    const std::string dirPath = stack.back().path;
    int errnum = 0;
    DirPtr d = openDirNoFollow(dirPath, &errnum);
    if (!d) {
      if (errnum == ENOTDIR || errnum == ELOOP) {
        // Replaced by a file or a link meanwhile: remove that instead.
        if (::unlink(dirPath.c_str()) != 0 && errno != ENOENT) note(dirPath, errno);
      } else if (errnum != ENOENT) {
        note(dirPath, errnum);
      }
      stack.pop_back();
      continue;
    }
    int dfd = ::dirfd(d.get());
    std::vector<Frame> subdirs;
    for (;;) {
      platform::Pace();
      errno = 0;
      struct dirent* ent = ::readdir(d.get());
      if (ent == nullptr) {
        if (errno != 0) note(dirPath, errno);
        break;
      }
      if (isDot(ent->d_name)) continue;
      if (entryIsDir(dfd, ent)) {
        subdirs.push_back({child(dirPath, ent->d_name)});
      } else if (::unlinkat(dfd, ent->d_name, 0) != 0 && errno != ENOENT) {
        note(child(dirPath, ent->d_name), errno);
      }
    }
    d.reset();
    for (auto& f : subdirs) stack.push_back(std::move(f));
  }
  return first;
}

Error CopyTree(const std::string& src, const std::string& dst, const SysOps& ops) {
  bool made = false;
  Error err = copyWalk(src, dst, ops, &made);
  if (err && made) RemoveTree(dst);
  return err;
}

}  // namespace tolmfile
