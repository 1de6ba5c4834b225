#include "platform/log/outstream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

namespace logx::detail {

namespace {

enum class Kind {
  kFile,      // a write never waits for a reader: written as it is
  kOwn,       // a pipe or terminal of ours, non-blocking
  kSocket,    // written with MSG_DONTWAIT
  kBlocking,  // may wait for a reader, and cannot be asked not to
};

}  // namespace

struct Stream {
  Stream(int f, const char* n) : fd(f), name(n) {}
  const int fd;
  const char* const name;
  std::mutex mu;
  std::atomic<Kind> kind{Kind::kFile};
  // Under mu: the end of a line begun on the stream, written before
  // anything else; whether the stream took no byte for kStall; the lines
  // dropped since.
  std::string rest;
  bool stalled = false;
  uint64_t dropped = 0;
};

namespace {

constexpr std::string_view kStalledNote =
    " took no byte for 1s; its lines are dropped until it does";
constexpr std::string_view kResumedNote = " takes lines again; lines dropped: ";

Stream outStream(STDOUT_FILENO, "log: standard output");
Stream errStream(STDERR_FILENO, "log: standard error");

std::mutex notesMu;
std::vector<std::string> notes;
std::atomic<bool> notesPending{false};

void addNote(std::string text) {
  std::lock_guard lock(notesMu);
  notes.push_back(std::move(text));
  notesPending.store(true, std::memory_order_release);
}

// One write of up to IOV_MAX pieces: the bytes taken, 0 when the stream
// takes none now. A stream that fails is taken to have taken everything:
// there is nowhere left to report it.
size_t attempt(Stream& s, const iovec* iov, int n) {
  for (;;) {
    ssize_t w;
    if (s.kind.load(std::memory_order_relaxed) == Kind::kSocket) {
      msghdr m{};
      m.msg_iov = const_cast<iovec*>(iov);
      m.msg_iovlen = size_t(n);
      w = ::sendmsg(s.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0 && errno == ENOTSOCK) w = ::writev(s.fd, iov, n);
    } else {
      w = ::writev(s.fd, iov, n);
    }
    if (w >= 0) return size_t(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    size_t all = 0;
    for (int i = 0; i < n; ++i) all += iov[i].iov_len;
    return all;
  }
}

// A position in a list of pieces.
class Cursor {
 public:
  explicit Cursor(std::span<const iovec> pieces) : all_(pieces) { skipEmpty(); }

  bool Done() const { return i_ == all_.size(); }

  size_t Remaining() const {
    size_t n = 0;
    for (size_t i = i_; i < all_.size(); ++i) n += all_[i].iov_len - (i == i_ ? off_ : 0);
    return n;
  }

  // The pieces from here on, at most max of them.
  int Fill(iovec* out, int max) const {
    int n = 0;
    for (size_t i = i_; i < all_.size() && n < max; ++i) {
      const size_t off = i == i_ ? off_ : 0;
      out[n++] = {static_cast<char*>(all_[i].iov_base) + off, all_[i].iov_len - off};
    }
    return n;
  }

  void Advance(size_t n) {
    if (n == 0) return;
    while (n > 0 && i_ < all_.size()) {
      const size_t left = all_[i_].iov_len - off_;
      const size_t step = std::min(n, left);
      off_ += step;
      n -= step;
      lastByte_ = static_cast<const char*>(all_[i_].iov_base)[off_ - 1];
      if (off_ == all_[i_].iov_len) {
        ++i_;
        off_ = 0;
      }
    }
    skipEmpty();
  }

  // Moves what is left of the line begun (up to its newline) into *line.
  void TakeLineRest(std::string* line) {
    if (lastByte_ == '\n') return;
    while (!Done()) {
      const char* p = static_cast<const char*>(all_[i_].iov_base) + off_;
      const size_t left = all_[i_].iov_len - off_;
      const void* nl = std::memchr(p, '\n', left);
      const size_t n = nl ? size_t(static_cast<const char*>(nl) - p) + 1 : left;
      line->append(p, n);
      Advance(n);
      if (nl) return;
    }
  }

  // Counts the newlines of what is left and moves to the end.
  uint64_t DropAll() {
    uint64_t lines = 0;
    for (; !Done(); Advance(all_[i_].iov_len - off_)) {
      const char* p = static_cast<const char*>(all_[i_].iov_base) + off_;
      lines += uint64_t(std::count(p, p + (all_[i_].iov_len - off_), '\n'));
    }
    return lines;
  }

 private:
  void skipEmpty() {
    while (i_ < all_.size() && all_[i_].iov_len == off_) {
      ++i_;
      off_ = 0;
    }
  }
  std::span<const iovec> all_;
  size_t i_ = 0, off_ = 0;
  char lastByte_ = '\n';  // nothing written yet: at a line's beginning
};

// A write of the stream moved bytes.
void progressed(Stream& s, std::chrono::steady_clock::time_point* moved) {
  *moved = std::chrono::steady_clock::now();
  if (!s.stalled) return;
  s.stalled = false;
  addNote(s.name + std::string(kResumedNote) + std::to_string(s.dropped));
  s.dropped = 0;
}

// Waits until the stream may take bytes; false once it has taken none for
// kStall, and at once when it is stalled already.
bool awaitRoom(Stream& s, std::chrono::steady_clock::time_point moved) {
  if (s.stalled) return false;
  const auto left = kStall - (std::chrono::steady_clock::now() - moved);
  const int ms = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  pollfd p{s.fd, POLLOUT, 0};
  return ms > 0 && ::poll(&p, 1, ms) != 0;
}

// Writes the stream's rest, waiting or not; whether all of it went.
bool writeRest(Stream& s, bool wait, std::chrono::steady_clock::time_point* moved) {
  while (!s.rest.empty()) {
    const iovec r{s.rest.data(), s.rest.size()};
    const size_t w = attempt(s, &r, 1);
    if (w > 0) {
      s.rest.erase(0, w);
      progressed(s, moved);
    } else if (!wait || !awaitRoom(s, *moved)) {
      return false;
    }
  }
  return true;
}

// Writes what the cursor holds, waiting or not; whether all of it went.
bool write(Stream& s, Cursor& c, bool wait, std::chrono::steady_clock::time_point* moved) {
  while (!c.Done()) {
    iovec v[IOV_MAX];
    const size_t w = attempt(s, v, c.Fill(v, IOV_MAX));
    if (w > 0) {
      c.Advance(w);
      progressed(s, moved);
    } else if (!wait || !awaitRoom(s, *moved)) {
      return false;
    }
  }
  return true;
}

// The stream took nothing for kStall: what the cursor holds is dropped,
// but for the rest of a line it began.
void stall(Stream& s, Cursor& c) {
  if (s.rest.empty()) c.TakeLineRest(&s.rest);
  s.dropped += c.DropAll();
  if (s.stalled) return;
  s.stalled = true;
  addNote(s.name + std::string(kStalledNote));
}

Kind kindOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Kind::kFile;
  if (S_ISSOCK(st.st_mode)) return Kind::kSocket;
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return Kind::kFile;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return Kind::kBlocking;
  const bool moved = ::dup2(own, fd) == fd;
  ::close(own);
  return moved ? Kind::kOwn : Kind::kBlocking;
}

}  // namespace

Stream& StdoutStream() {
  return outStream;
}
Stream& StderrStream() {
  return errStream;
}

void PrepareStreams() {
  for (Stream* s : {&outStream, &errStream}) {
    std::lock_guard lock(s->mu);
    s->kind.store(kindOf(s->fd), std::memory_order_relaxed);
  }
}

NowResult WriteNow(Stream& s, std::span<const iovec> pieces) {
  if (s.kind.load(std::memory_order_relaxed) == Kind::kBlocking) return {};
  std::unique_lock lock(s.mu, std::try_to_lock);
  if (!lock || s.stalled) return {};
  auto moved = std::chrono::steady_clock::now();
  if (!writeRest(s, false, &moved)) return {0, true};
  Cursor c(pieces);
  const size_t total = c.Remaining();
  if (write(s, c, false, &moved)) return {total, false};
  c.TakeLineRest(&s.rest);
  return {total - c.Remaining(), !s.rest.empty()};
}

void WriteWaiting(Stream& s, std::span<const iovec> pieces) {
  std::lock_guard lock(s.mu);
  auto moved = std::chrono::steady_clock::now();
  Cursor c(pieces);
  if (!writeRest(s, true, &moved) || !write(s, c, true, &moved)) stall(s, c);
}

std::vector<std::string> TakeNotes() {
  std::lock_guard lock(notesMu);
  notesPending.store(false, std::memory_order_relaxed);
  return std::move(notes);
}

bool NotesPending() {
  return notesPending.load(std::memory_order_acquire);
}

}  // namespace logx::detail
