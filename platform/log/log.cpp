#include "platform/log/log.h"

#include <limits.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/log/outstream.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace logx {

namespace {

constexpr size_t kPrefixLen = 20;  // "2006/01/02 15:04:05 "

using detail::StderrStream;
using detail::StdoutStream;
using detail::Stream;

iovec pieceOf(std::string_view text) {
  return {const_cast<char*>(text.data()), text.size()};
}

void writeLocked(Stream& s, std::string_view data) {
  const iovec one = pieceOf(data);
  detail::WriteWaiting(s, std::span(&one, 1));
}

// Writes head, the parts and tail one after the other under the stream's
// lock: a line stays whole on the stream without being gathered into one
// buffer first.
void writeLineLocked(Stream& s, std::string_view head, std::span<const std::string_view> parts,
                     std::string_view tail) {
  std::vector<iovec> iov;
  iov.reserve(parts.size() + 2);
  iov.push_back(pieceOf(head));
  for (std::string_view p : parts) iov.push_back(pieceOf(p));
  iov.push_back(pieceOf(tail));
  detail::WriteWaiting(s, iov);
}

void put2(char* out, int v) {
  out[0] = char('0' + v / 10 % 10);
  out[1] = char('0' + v % 10);
}

void formatPrefix(int64_t unixSeconds, char out[kPrefixLen]) {
  const std::time_t t = std::time_t(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  put2(out, year / 100);
  put2(out + 2, year % 100);
  out[4] = '/';
  put2(out + 5, tm.tm_mon + 1);
  out[7] = '/';
  put2(out + 8, tm.tm_mday);
  out[10] = ' ';
  put2(out + 11, tm.tm_hour);
  out[13] = ':';
  put2(out + 14, tm.tm_min);
  out[16] = ':';
  put2(out + 17, tm.tm_sec);
  out[19] = ' ';
}

// Each thread keeps the prefix of the last second it logged in, so a busy
// thread converts the time once per second.
struct PrefixCache {
  int64_t second = -1;
  char text[kPrefixLen];
};

// The prefix for unixSeconds, valid until the thread's next call.
std::string_view prefixFor(int64_t unixSeconds) {
  thread_local PrefixCache cache;
  if (cache.second != unixSeconds) {
    formatPrefix(unixSeconds, cache.text);
    cache.second = unixSeconds;
  }
  return std::string_view(cache.text, kPrefixLen);
}

// The newline a message still needs: none when it ends in one.
std::string_view newlineFor(std::string_view message) {
  return message.empty() || message.back() != '\n' ? "\n" : "";
}

void appendLine(std::string& out, std::string_view message, int64_t unixSeconds) {
  out.append(prefixFor(unixSeconds));
  out.append(message);
  out.append(newlineFor(message));
}

// Lines a batching thread holds back until FlushBatch (or until the batch
// grows large): one system call and one lock for many lines.
constexpr size_t kBatchLimit = 64 * 1024;
// A batch text past this size (a long line made it so) is not kept.
constexpr size_t kLargeBatch = 4 * kBatchLimit;

// The memory of batch texts. A long line makes its batch large, and the
// writer thread may be the one that frees it; an allocator with per-thread
// heaps keeps memory freed by another thread until its owner allocates
// again, and an idle loop does not. So large texts are mapped, and given
// back to the system by whichever thread ends them.
template <class T>
struct BatchAllocator {
  using value_type = T;
  BatchAllocator() = default;
  template <class U>
  BatchAllocator(const BatchAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes <= kLargeBatch) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes <= kLargeBatch)
      ::operator delete(p, bytes);
    else
      ::munmap(p, bytes);
  }
  template <class U>
  bool operator==(const BatchAllocator<U>&) const noexcept {
    return true;
  }
};
using Text = std::basic_string<char, std::char_traits<char>, BatchAllocator<char>>;

struct Batch {
  bool on = false;
  Text out, err;
};
thread_local Batch batch;

// Empties a batch buffer, giving back the memory a long line made it take.
void release(Text& held) {
  if (held.capacity() > kLargeBatch)
    Text().swap(held);
  else
    held.clear();
}

// Writes what a batch buffer holds and empties it.
void flushStream(Stream& s, Text& held) {
  if (held.empty()) return;
  writeLocked(s, held);
  release(held);
}

// Writes held as far as its stream takes it now, without waiting for the
// stream or its lock, and keeps what is left; whether all of it is on the
// stream. *wake: the end of a line waits with the stream.
bool flushIfFree(Stream& s, Text& held, bool* wake) {
  const iovec one = pieceOf(held);
  const detail::NowResult r = detail::WriteNow(s, std::span(&one, 1));
  if (r.restLeft) *wake = true;
  if (r.taken == held.size()) {
    release(held);
  } else {
    held.erase(0, r.taken);
  }
  return held.empty() && !r.restLeft;
}

// The notes about dropped lines, as lines of the standard logger.
std::string takeNotes() {
  std::string lines;
  if (!detail::NotesPending()) return lines;
  const int64_t now = int64_t(std::time(nullptr));
  for (const std::string& note : detail::TakeNotes()) appendLine(lines, note, now);
  return lines;
}

// The writer thread of the batches that a thread could not write itself
// because another was writing to the stream: on one file, concurrent
// writes take turns on the stream's lock (ours and the file's), and a
// loop waiting its turn serves nobody. Batches are written in the order
// they came, each one's standard output before its standard error. The
// queue is bounded: past kQueueLimit bytes a thread waits for room.
class Writer {
 public:
  static Writer& Get() {
    // Never destroyed: lines may come from destructors at exit. The queue
    // is written out and the thread ended at exit (Stop), after which
    // batches are written by their own threads.
    static Writer* w = [] {
      auto* made = new Writer;
      std::atexit([] { Get().Stop(); });
      return made;
    }();
    return *w;
  }

  // Queues out and err (in that order), leaving them empty.
  void Push(Text& out, Text& err) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return bytes_ < kQueueLimit || stopped_; });
    if (stopped_) {
      lock.unlock();
      flushStream(StdoutStream(), out);
      flushStream(StderrStream(), err);
      return;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    Entry e;
    e.out.swap(out);
    e.err.swap(err);
    // The thread goes on with a buffer that has room already.
    if (!spare_.empty()) {
      out.swap(spare_.back());
      spare_.pop_back();
    }
    bytes_ += e.out.size() + e.err.size();
    e.ticket = ++tickets_;
    lastQueued_ = e.ticket;
    queue_.push_back(std::move(e));
    if (idle_) work_.notify_one();
  }

  // Whether a batch of this thread is still queued.
  bool Holds() const { return lastQueued_ > written_.load(std::memory_order_acquire); }

  // Returns once every batch of this thread is written.
  void WaitMine() {
    if (!Holds()) return;
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return !Holds() || stopped_; });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    work_.notify_one();
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr size_t kQueueLimit = 4 * 1024 * 1024;
  static constexpr size_t kSpares = 8;
  struct Entry {
    Text out, err;
    uint64_t ticket = 0;
  };

  void run() {
    std::vector<Entry> taken;
    std::vector<iovec> iov;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        idle_ = true;
        work_.wait(lock, [&] { return !queue_.empty() || stopped_; });
        idle_ = false;
        if (queue_.empty()) return;  // stopped, and all written
        for (Entry& e : queue_) taken.push_back(std::move(e));
        queue_.clear();
      }
      // All the outputs in one go, then all the errors: each batch's
      // error lines still follow its output lines. Notes about lines a
      // stream dropped go first on standard error.
      std::string noted;
      for (int pass = 0; pass < 2; ++pass) {
        iov.clear();
        if (pass == 1) {
          noted = takeNotes();
          if (!noted.empty()) iov.push_back({noted.data(), noted.size()});
        }
        for (Entry& e : taken) {
          Text& text = pass == 0 ? e.out : e.err;
          if (!text.empty()) iov.push_back({text.data(), text.size()});
        }
        // Also with nothing of its own: the end of a line may wait.
        detail::WriteWaiting(pass == 0 ? StdoutStream() : StderrStream(), iov);
      }
      while (detail::NotesPending()) {
        noted = takeNotes();
        writeLocked(StderrStream(), noted);
      }
      std::lock_guard lock(mu_);
      for (Entry& e : taken) {
        bytes_ -= e.out.size() + e.err.size();
        written_.store(e.ticket, std::memory_order_release);
        release(e.out);
        if (spare_.size() < kSpares && e.out.capacity() > 0) spare_.push_back(std::move(e.out));
      }
      taken.clear();
      room_.notify_all();
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, room_, done_;
  std::deque<Entry> queue_;
  std::vector<Text> spare_;
  size_t bytes_ = 0;
  uint64_t tickets_ = 0;
  std::atomic<uint64_t> written_{0};
  static thread_local uint64_t lastQueued_;
  bool idle_ = false;
  bool stopped_ = false;
  std::thread thread_;
};
thread_local uint64_t Writer::lastQueued_ = 0;

// Writes a batching thread's held lines, standard output first: at once
// when no other thread is writing that stream and none of this thread's
// earlier batches waits in the writer's queue, else through the queue.
void flushHeld() {
  Text& out = batch.out;
  Text& err = batch.err;
  if (out.empty() && err.empty()) return;
  Writer& w = Writer::Get();
  bool wake = false;
  if (!w.Holds()) {
    const bool outDone = out.empty() || flushIfFree(StdoutStream(), out, &wake);
    if (outDone && !err.empty()) flushIfFree(StderrStream(), err, &wake);
  }
  if (!out.empty() || !err.empty() || wake) w.Push(out, err);
}

size_t totalSize(std::span<const std::string_view> parts) {
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  return n;
}

// One line of parts and tail on a stream: held back while batching and
// the batch stays small; otherwise written at once after what the batch
// held, in one go, from where the parts lie. The bytes and the writes are
// those of appending the line to the batch and flushing it.
void emitLine(Stream& s, Text& held, std::span<const std::string_view> parts,
              std::string_view tail) {
  if (!batch.on) return writeLineLocked(s, held, parts, tail);
  const size_t total = totalSize(parts) + tail.size();
  if (held.size() + total < kBatchLimit) {
    for (std::string_view p : parts) held.append(p);
    held.append(tail);
    return;
  }
  // A long line goes out from where it lies when the stream is free and
  // nothing of this thread's is still to be written before it.
  if (total >= kBatchLimit && batch.out.empty() && batch.err.empty() && !Writer::Get().Holds()) {
    std::vector<iovec> iov;
    iov.reserve(parts.size() + 1);
    for (std::string_view p : parts) iov.push_back(pieceOf(p));
    iov.push_back(pieceOf(tail));
    // One line: the stream takes all of it (perhaps its end kept as the
    // stream's rest, which the writer thread then writes) or none.
    const detail::NowResult r = detail::WriteNow(s, iov);
    if (r.restLeft) Writer::Get().Push(batch.out, batch.err);
    if (r.taken == total) return;
  }
  for (std::string_view p : parts) held.append(p);
  held.append(tail);
  flushHeld();
}

// Appends to the thread's batch.
void emit(Text& held, std::string_view text) {
  held.append(text);
  if (held.size() >= kBatchLimit) flushHeld();
}

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Whether any of the bytes is a control character, eight at a time.
bool hasControlSwar(const char* p, std::size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    // A byte below 0x20 borrows into its high bit; so does a zero byte of
    // x ^ 0x7f..., i.e. a DEL. Bytes from 0x80 up are masked out by ~x.
    uint64_t below = (x - kOnes * 0x20) & ~x & kHighs;
    uint64_t y = x ^ (kOnes * 0x7f);
    uint64_t del = (y - kOnes) & ~y & kHighs;
    if ((below | del) != 0) return true;
  }
  for (; i < n; ++i)
    if (isControl(static_cast<unsigned char>(p[i]))) return true;
  return false;
}

}  // namespace

// Trace lines run to a kilobyte per PROPFIND entry, and a byte loop showed
// in profiles: sixteen bytes at a time where the processor has SSE2 (every
// x86-64), the last sixteen overlapping the ones before.
bool HasControl(std::string_view s) {
#if defined(__SSE2__)
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 16) {
    const __m128i k1f = _mm_set1_epi8(0x1f);
    const __m128i k7f = _mm_set1_epi8(0x7f);
    auto any = [&](const char* at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      // Unsigned x <= 0x1f exactly when min(x, 0x1f) == x.
      const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, k1f), x);
      const __m128i del = _mm_cmpeq_epi8(x, k7f);
      return _mm_movemask_epi8(_mm_or_si128(low, del)) != 0;
    };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
      if (any(p + i)) return true;
    return i < n && any(p + n - 16);
  }
#endif
  return hasControlSwar(s.data(), s.size());
}

namespace {

std::atomic<bool> traceOff{false};

class StdoutLineSink : public LineSink {
 public:
  using LineSink::LineOf;
  bool Discards() const override { return traceOff.load(std::memory_order_relaxed); }
  void Line(std::string_view line) override { LineOf(std::span(&line, 1)); }
  void CleanLines(std::string_view text) override {
    if (text.empty() || Discards()) return;
    // Nothing to escape: written as a line of one part, its newline the
    // line's own.
    const std::string_view body = text.substr(0, text.size() - 1);
    Text none;
    emitLine(StdoutStream(), batch.on ? batch.out : none, std::span(&body, 1), "\n");
  }
  void LineOf(std::span<const std::string_view> parts) override {
    if (Discards()) return;
    // A short line while batching, the common case: the parts go straight
    // into the batch and are checked there in one pass.
    if (batch.on) {
      Text& held = batch.out;
      const size_t start = held.size();
      const size_t total = totalSize(parts);
      if (start + total + 1 < kBatchLimit) {
        // Grown once, then filled in place: a trace line has up to seven
        // parts, and appending each one was most of the cost of a line.
        held.resize(start + total + 1);
        char* at = held.data() + start;
        for (std::string_view p : parts) {
          if (p.empty()) continue;  // its data may be null
          std::memcpy(at, p.data(), p.size());
          at += p.size();
        }
        if (!HasControl(std::string_view(held.data() + start, total))) {
          *at = '\n';
          return;
        }
        held.resize(start);
        return escaped(parts);
      }
    }
    // Paths in trace lines come from requests; most hold nothing to escape.
    for (std::string_view p : parts)
      if (HasControl(p)) return escaped(parts);
    PrintlnParts(parts);
  }

 private:
  static void escaped(std::span<const std::string_view> parts) {
    thread_local std::string buf;
    buf.clear();
    for (std::string_view p : parts) AppendEscaped(buf, p);
    Println(buf);
    if (buf.capacity() > 64 * 1024) std::string().swap(buf);  // don't keep a long line's memory
  }
};

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most values hold nothing to escape: checked sixteen bytes at a time.
  if (!HasControl(text)) {
    out.append(text);
    return;
  }
  size_t run = 0;  // start of the bytes kept as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if (!isControl(c)) continue;
    out.append(text.substr(run, i - run));
    const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    out.append(esc, sizeof esc);
    run = i + 1;
  }
  out.append(text.substr(run));
}

void LineSink::CleanLines(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    Line(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void LineSink::LineOf(std::span<const std::string_view> parts) {
  std::string line;
  line.reserve(totalSize(parts));
  for (std::string_view p : parts) line.append(p);
  Line(line);
}

std::string FormatLine(std::string_view message, int64_t unixSeconds) {
  std::string out;
  out.reserve(kPrefixLen + message.size() + 1);
  appendLine(out, message, unixSeconds);
  return out;
}

void Printf(std::string_view message) {
  const std::string_view parts[] = {prefixFor(int64_t(std::time(nullptr))), message};
  Text none;
  emitLine(StderrStream(), batch.on ? batch.err : none, parts, newlineFor(message));
}

void Println(std::string_view line) {
  PrintlnParts(std::span(&line, 1));
}

void PrintlnParts(std::span<const std::string_view> parts) {
  Text none;
  emitLine(StdoutStream(), batch.on ? batch.out : none, parts, "\n");
}

void Stderr(std::string_view text) {
  if (batch.on) return emit(batch.err, text);
  writeLocked(StderrStream(), text);
}

void Stdout(std::string_view text) {
  if (batch.on) return emit(batch.out, text);
  writeLocked(StdoutStream(), text);
}

void SetBatching(bool on) {
  if (!on) {
    // Lines written at once from here on must not overtake held ones.
    FlushBatch();
  }
  batch.on = on;
}

bool BatchPending() {
  return !batch.out.empty() || !batch.err.empty();
}

void FlushBatch() {
  flushHeld();
  Writer::Get().WaitMine();
}

void WriteBatch() {
  flushHeld();
}

void PrepareStreams() {
  detail::PrepareStreams();
}

void SetTrace(bool on) {
  traceOff.store(!on, std::memory_order_relaxed);
}

LineSink& StdoutSink() {
  static StdoutLineSink sink;
  return sink;
}

}  // namespace logx
