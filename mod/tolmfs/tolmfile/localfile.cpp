#include "mod/tolmfs/tolmfile/localfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "mod/tolmfs/tolmfile/typememo.h"
#include "platform/path/path.h"

namespace tolmfile {

namespace {

constexpr const char* kShortWrite = "short write";
constexpr std::string_view kHiddenTag = ".tolmfs-";
constexpr std::string_view kPutTag = "put";
// Tries at a fresh hidden name when the one drawn exists already.
constexpr int kHiddenNameTries = 4;

std::atomic<uint64_t> hiddenCounter{0};

uint64_t randomWord() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) == ssize_t(sizeof r)) return r;
  // No entropy yet (early boot): unique within this process at least, and
  // the caller retries a name that exists.
  return (uint64_t(::getpid()) << 40) ^ hiddenCounter.fetch_add(1);
}

}  // namespace

std::string HiddenNameBeside(const std::string& target, std::string_view tag) {
  std::size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  char word[17];
  std::snprintf(word, sizeof word, "%016llx", static_cast<unsigned long long>(randomWord()));
  std::string suffix = std::string(kHiddenTag).append(tag).append("-").append(word);
  // A long name is cut (bytes, as the system counts them) so that the
  // hidden name still fits in one directory entry.
  std::size_t room = NAME_MAX - 1 - suffix.size();
  if (name.size() > room) name.resize(room);
  return dir + "." + name + suffix;
}

FileMode ModeFromStat(const struct stat& st) {
  FileMode mode = FileMode(st.st_mode) & tolmfs::ModePerm;
  if (S_ISDIR(st.st_mode)) mode |= tolmfs::ModeDir;
  return mode;
}

LocalEntryInfo::LocalEntryInfo(std::string name, const struct stat& st)
    : name_(std::move(name)),
      size_(int64_t(st.st_size)),
      mode_(ModeFromStat(st)),
      modTime_(platform::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)),
      sys_{uint64_t(st.st_dev), uint64_t(st.st_ino)} {}

LocalFile::LocalFile(int fd, std::string localPath, Placement placement)
    : fd_(fd), path_(std::move(localPath)), placement_(std::move(placement)) {}

LocalFile::LocalFile(int fd, std::string localPath, const struct stat& st, const Version& v,
                     bool nonblock, bool moved, LocalMemo* memo)
    : fd_(fd),
      path_(std::move(localPath)),
      hasStat_(true),
      st_(st),
      version_(v),
      pending_(fd < 0),
      nonblock_(nonblock),
      moved_(moved),
      memo_(memo) {}

LocalFile::LocalFile(std::string localPath, const struct stat& st, const Version& v,
                     SmallFiles::Bytes bytes, LocalMemo* memo)
    : LocalFile(-1, std::move(localPath), st, v, false, false, memo) {
  bytes_ = std::move(bytes);
}

bool LocalFile::Content(std::string_view* bytes) {
  if (bytes_ == nullptr) {
    // Only a request's own reads fill the table, and only with a file
    // read whole as it was opened.
    if (memo_ == nullptr || !hasStat_ || closed_ || !SmallFiles::Keepable(st_, version_))
      return false;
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

bool LocalFile::KnownType(std::string* type) {
  return hasStat_ && !closed_ && RememberedType(version_, type);
}

void LocalFile::SniffedType(std::string_view type) {
  // Read from version_: a pending open that found another file made its
  // version this file's before the first byte was read.
  if (hasStat_ && !closed_) RememberType(version_, type);
}

int LocalFile::ready(Error* err) const {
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

int LocalFile::Fd() const {
  // Kept bytes have no descriptor; reading them gives the same content.
  if (bytes_ != nullptr) return -1;
  Error ignored;
  int fd = ready(&ignored);
  // copy_file_range moves it, so a kept descriptor is sought back first.
  moved_ = true;
  return fd;
}

LocalFile::~LocalFile() {
  // Never closed means never finished: a file written aside is dropped,
  // never put in place half-written.
  discarded_ = true;
  Close();
}

Error LocalFile::Close() {
  Error err;
  if (dir_ != nullptr) {
    closedir(dir_);
    dir_ = nullptr;
  }
  closed_ = true;
  if (fd_ >= 0 && memo_ != nullptr && hasStat_ && Reusable(st_)) {
    memo_->Keep(path_, LocalMemo::Kept{fd_, st_, version_, nonblock_, moved_});
    fd_ = -1;
    return err;
  }
  if (fd_ >= 0) {
    // Linked while still open: the unnamed file vanishes with its last
    // descriptor.
    if (placement_.kind != Placement::Kind::kInPlace && !discarded_) err = putInPlace();
    placement_.kind = Placement::Kind::kInPlace;
    // The descriptor is gone whatever close answers; never retry it.
    if (::close(fd_) != 0 && errno != EINTR && err.ok())
      err = Error::FromErrno("close", path_, errno);
    fd_ = -1;
  }
  return err;
}

Error LocalFile::putInPlace() {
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

std::size_t LocalFile::Read(std::span<char> buf, Error* err) {
  *err = {};
  if (bytes_ != nullptr && !closed_) {
    std::size_t n = std::min(buf.size(), bytes_->size() - std::min(pos_, bytes_->size()));
    bytes_->copy(buf.data(), n, std::min(pos_, bytes_->size()));
    pos_ += n;
    return n;
  }
  if (ready(err) < 0 && *err) return 0;
  moved_ = true;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return std::size_t(n);
    if (errno == EINTR) continue;
    *err = Error::FromErrno("read", path_, errno);
    return 0;
  }
}

std::size_t LocalFile::Write(std::span<const char> buf, Error* err) {
  *err = {};
  if (ready(err) < 0 && *err) return 0;
  moved_ = true;
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = Error::FromErrno("write", path_, errno);
      return done;
    }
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
  if (ready(err) < 0 && *err) return 0;
  moved_ = true;
  off_t pos = ::lseek(fd_, off_t(offset), whence);
  if (pos < 0) {
    *err = Error::FromErrno("seek", path_, errno);
    return 0;
  }
  return int64_t(pos);
}

Error LocalFile::SetModTime(tolmfs::Time t) {
  Error err;
  int fd = ready(&err);
  if (fd < 0) return err ? err : Error::FromErrno("utimes", path_, EBADF);
  const int64_t ns = platform::UnixNanos(t);
  int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
  if (nsec < 0) {
    sec -= 1;
    nsec += 1000000000;
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(sec), long(nsec)}};
  if (::futimens(fd, times) != 0) return Error::FromErrno("utimes", path_, errno);
  // The entry as opened is what Stat and the request's memo report.
  if (hasStat_) {
    struct stat st;
    if (::fstat(fd, &st) == 0) st_ = st;
  }
  return err;
}

EntryInfoPtr LocalFile::Stat(Error* err) {
  *err = {};
  if (hasStat_) return std::make_shared<LocalEntryInfo>(path::Base(path_), st_);
  struct stat st;
  if (StatFd(fd_, &st) != 0) {
    *err = Error::FromErrno("stat", path_, errno);
    return nullptr;
  }
  return std::make_shared<LocalEntryInfo>(path::Base(path_), st);
}

bool LocalFile::openStream(Error* err) {
  if (dir_ != nullptr) return true;
  Error openErr;
  if (ready(&openErr) < 0 && openErr) {
    *err = openErr;
    return false;
  }
  moved_ = true;
  // The stream gets a descriptor of its own so that Close stays the one
  // owner of fd_.
  int dup = fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    *err = Error::FromErrno("readdirent", path_, fd_ < 0 ? EBADF : errno);
    return false;
  }
  dir_ = ::fdopendir(dup);
  if (dir_ == nullptr) {
    int e = errno;
    ::close(dup);
    *err = Error::FromErrno("readdirent", path_, e);
    return false;
  }
  return true;
}

struct dirent* LocalFile::nextEntry(Error* err) {
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir_);
    if (ent == nullptr) {
      if (errno != 0) *err = Error::FromErrno("readdirent", path_, errno);
      return nullptr;
    }
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") return ent;
  }
}

std::vector<std::string> LocalFile::ReaddirNames(Error* err) {
  *err = {};
  std::vector<std::string> out;
  if (!openStream(err)) return out;
  int dfd = ::dirfd(dir_);
  bool probed = false;
  while (struct dirent* ent = nextEntry(err)) {
    std::string_view name = ent->d_name;
    if (!probed) {
      struct stat st;
      if (StatAt(dfd, ent->d_name, &st, 0) != 0 &&
          StatAt(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed while we listed
        *err = Error::FromErrno("lstat", path::Join(path_, name), errno);
        break;
      }
      probed = true;
    }
    out.emplace_back(name);
  }
  return out;
}

std::vector<EntryInfoPtr> LocalFile::Readdir(int count, Error* err) {
  *err = {};
  std::vector<EntryInfoPtr> out;
  if (!openStream(err)) return out;
  int dfd = ::dirfd(dir_);
  while (count <= 0 || int(out.size()) < count) {
    struct dirent* ent = nextEntry(err);
    if (ent == nullptr) break;
    std::string_view name = ent->d_name;
    struct stat st;
    if (StatAt(dfd, ent->d_name, &st, 0) != 0 &&
        StatAt(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while we listed
      *err = Error::FromErrno("lstat", path::Join(path_, name), errno);
      break;
    }
    out.push_back(std::make_shared<LocalEntryInfo>(std::string(name), st));
  }
  return out;
}

}  // namespace tolmfile
