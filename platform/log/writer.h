// Internal to the logger: the writer thread of the batches that a thread
// could not write itself because another was writing to the stream.
//
// On one file, concurrent writes take turns on the stream's lock (ours and
// the file's), and a loop waiting its turn serves nobody. Batches are
// written in the order they came, each one's standard output before its
// standard error, with one writev per stream; notes about lines a stream
// dropped go first on standard error. The queue is bounded: past
// kQueueLimit bytes a thread waits for room.
//
// Thread safety: every member may be called from any thread; Holds and
// WaitMine concern the calling thread's own batches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log/batch_text.h"

namespace logx::detail {

class Writer {
 public:
  // The one writer. Never destroyed: lines may come from destructors at
  // exit. The queue is written out and the thread ended at exit (Stop),
  // after which batches are written by their own threads.
  static Writer& Get();

  // Queues out and err (in that order), leaving them empty (out may get a
  // spare buffer that has room already); waits while the queue is full.
  void Push(Text& out, Text& err);

  // Whether a batch of this thread is still queued.
  bool Holds() const { return lastQueued_ > written_.load(std::memory_order_acquire); }

  // Returns once every batch of this thread is written.
  void WaitMine();

  // Writes out the queue and ends the thread.
  void Stop();

 private:
  static constexpr std::size_t kQueueLimit = 4 * 1024 * 1024;
  static constexpr std::size_t kSpares = 8;
  struct Entry {
    Text out, err;
    uint64_t ticket = 0;
  };

  Writer() = default;
  void run();

  std::mutex mu_;
  std::condition_variable work_, room_, done_;
  std::deque<Entry> queue_;
  std::vector<Text> spare_;
  std::size_t bytes_ = 0;
  uint64_t tickets_ = 0;
  std::atomic<uint64_t> written_{0};
  // The ticket of this thread's last batch queued.
  static constinit thread_local uint64_t lastQueued_;
  bool idle_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace logx::detail
