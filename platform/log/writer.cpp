#include "platform/log/writer.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/log/format.h"

namespace logx::detail {

namespace {

// The notes about dropped lines, as lines of the standard logger.
std::string takeNotes() {
  std::string lines;
  if (!NotesPending()) return lines;
  const int64_t now = int64_t(std::time(nullptr));
  for (const std::string& note : TakeNotes()) AppendLine(lines, note, now);
  return lines;
}

}  // namespace

constinit thread_local uint64_t Writer::lastQueued_ = 0;

Writer& Writer::Get() {
  static Writer* w = [] {
    auto* made = new Writer;
    std::atexit([] { Get().Stop(); });
    return made;
  }();
  return *w;
}

void Writer::Push(Text& out, Text& err) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return bytes_ < kQueueLimit || stopped_; });
  if (stopped_) {
    lock.unlock();
    FlushText(StdoutStream(), out);
    FlushText(StderrStream(), err);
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

void Writer::WaitMine() {
  if (!Holds()) return;
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return !Holds() || stopped_; });
}

void Writer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  work_.notify_one();
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Writer::run() {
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
      WriteWaiting(pass == 0 ? StdoutStream() : StderrStream(), iov);
    }
    while (NotesPending()) {
      noted = takeNotes();
      WriteLocked(StderrStream(), noted);
    }
    std::lock_guard lock(mu_);
    for (Entry& e : taken) {
      bytes_ -= e.out.size() + e.err.size();
      written_.store(e.ticket, std::memory_order_release);
      Release(e.out);
      if (spare_.size() < kSpares && e.out.capacity() > 0) spare_.push_back(std::move(e.out));
    }
    taken.clear();
    room_.notify_all();
    done_.notify_all();
  }
}

}  // namespace logx::detail
