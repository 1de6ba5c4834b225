#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

namespace logx {

namespace {

constexpr size_t kPrefixLen = 20;  // "2006/01/02 15:04:05 "

// One lock per descriptor, so a line is written whole before the next.
std::mutex stdoutMu;
std::mutex stderrMu;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    data.remove_prefix(size_t(n));
  }
}

void writeLocked(std::mutex& mu, int fd, std::string_view data) {
  std::lock_guard<std::mutex> lock(mu);
  writeAll(fd, data);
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

void appendLine(std::string& out, std::string_view message, int64_t unixSeconds) {
  thread_local PrefixCache cache;
  if (cache.second != unixSeconds) {
    formatPrefix(unixSeconds, cache.text);
    cache.second = unixSeconds;
  }
  out.append(cache.text, kPrefixLen);
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

// Lines a batching thread holds back until FlushBatch (or until the batch
// grows large): one system call and one lock for many lines.
constexpr size_t kBatchLimit = 16 * 1024;
struct Batch {
  bool on = false;
  std::string out, err;
};
thread_local Batch batch;

void flushStream(std::mutex& mu, int fd, std::string& held) {
  if (held.empty()) return;
  writeLocked(mu, fd, held);
  if (held.capacity() > 4 * kBatchLimit)
    std::string().swap(held);
  else
    held.clear();
}

// Appends to the thread's batch, or writes at once when not batching.
void emit(std::mutex& mu, int fd, std::string& held, std::string_view text) {
  held.append(text);
  if (held.size() >= kBatchLimit) flushStream(mu, fd, held);
}

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// Whether any byte is a control character, eight at a time: trace lines
// run to a kilobyte per PROPFIND entry, and a byte loop showed in profiles.
bool hasControl(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    // A byte below 0x20 borrows into its high bit; so does a zero byte of
    // x ^ 0x7f..., i.e. a DEL. Bytes from 0x80 up are masked out by ~x.
    uint64_t below = (x - kOnes * 0x20) & ~x & kHighs;
    uint64_t y = x ^ (kOnes * 0x7f);
    uint64_t del = (y - kOnes) & ~y & kHighs;
    if ((below | del) != 0) return true;
  }
  for (; i < s.size(); ++i)
    if (isControl(static_cast<unsigned char>(s[i]))) return true;
  return false;
}

class StdoutLineSink : public LineSink {
 public:
  void Line(std::string_view line) override {
    // Paths in trace lines come from requests; most hold nothing to escape.
    if (hasControl(line)) {
      thread_local std::string buf;
      buf.clear();
      AppendEscaped(buf, line);
      return Println(buf);
    }
    Println(line);
  }
};

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    if (!isControl(c)) {
      out.push_back(char(c));
      continue;
    }
    out.append("\\x");
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

std::string FormatLine(std::string_view message, int64_t unixSeconds) {
  std::string out;
  out.reserve(kPrefixLen + message.size() + 1);
  appendLine(out, message, unixSeconds);
  return out;
}

void Printf(std::string_view message) {
  if (batch.on) {
    appendLine(batch.err, message, int64_t(std::time(nullptr)));
    if (batch.err.size() >= kBatchLimit) flushStream(stderrMu, STDERR_FILENO, batch.err);
    return;
  }
  thread_local std::string buf;
  buf.clear();
  appendLine(buf, message, int64_t(std::time(nullptr)));
  writeLocked(stderrMu, STDERR_FILENO, buf);
  if (buf.capacity() > 64 * 1024) std::string().swap(buf);  // don't keep a huge line's memory
}

void Println(std::string_view line) {
  if (batch.on) {
    batch.out.append(line);
    batch.out.push_back('\n');
    if (batch.out.size() >= kBatchLimit) flushStream(stdoutMu, STDOUT_FILENO, batch.out);
    return;
  }
  thread_local std::string buf;
  buf.assign(line);
  buf.push_back('\n');
  writeLocked(stdoutMu, STDOUT_FILENO, buf);
  if (buf.capacity() > 64 * 1024) std::string().swap(buf);
}

void Stderr(std::string_view text) {
  if (batch.on) return emit(stderrMu, STDERR_FILENO, batch.err, text);
  writeLocked(stderrMu, STDERR_FILENO, text);
}

void Stdout(std::string_view text) {
  if (batch.on) return emit(stdoutMu, STDOUT_FILENO, batch.out, text);
  writeLocked(stdoutMu, STDOUT_FILENO, text);
}

void SetBatching(bool on) {
  if (!on) FlushBatch();
  batch.on = on;
}

bool BatchPending() {
  return !batch.out.empty() || !batch.err.empty();
}

void FlushBatch() {
  flushStream(stdoutMu, STDOUT_FILENO, batch.out);
  flushStream(stderrMu, STDERR_FILENO, batch.err);
}

LineSink& StdoutSink() {
  static StdoutLineSink sink;
  return sink;
}

}  // namespace logx
