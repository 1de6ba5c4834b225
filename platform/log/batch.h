// Internal to the logger: the lines a batching thread holds.
//
// While batching is on, a thread's standard output and standard error
// lines are appended to texts of its own and written by WriteBatch or
// FlushBatch (log.h), or once they pass kBatchLimit. Each line held is
// told to the thread's HeldHook, so that its event loop writes the batch
// before it waits. A batch is written at once when no other thread is
// writing that stream and none of this thread's earlier batches waits in
// the writer's queue (writer.h), else through the queue.
//
// Thread safety: a thread's batch is its own.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/log/batch_text.h"
#include "platform/log/log.h"

namespace logx::detail {

struct Batch {
  bool on = false;
  Text out, err;
  HeldHook hook;
};

// The calling thread's batch.
Batch& ThisBatch();

// Tells the thread's hook that a line is held.
inline void NoteHeld(const Batch& b) {
  if (b.hook.fn) b.hook.fn(b.hook.arg);
}

inline std::size_t TotalSize(std::span<const std::string_view> parts) {
  std::size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  return n;
}

// One line of parts and tail on stream s: held back in held while batching
// and the batch stays small; otherwise written at once after what the
// batch held, in one go, from where the parts lie. The bytes and the
// writes are those of appending the line to the batch and flushing it.
// held: the batch's text for s, or an empty one when not batching.
void EmitLine(Stream& s, Text& held, std::span<const std::string_view> parts,
              std::string_view tail);

// Appends text to the thread's batch text held.
void Emit(Text& held, std::string_view text);

// Writes or hands over the thread's held lines, standard output first.
void FlushHeld();

}  // namespace logx::detail
