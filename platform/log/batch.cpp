#include "platform/log/batch.h"

#include <vector>

#include "platform/log/writer.h"

namespace logx {

namespace detail {

namespace {

thread_local Batch batch;

void writeLineLocked(Stream& s, std::string_view head, std::span<const std::string_view> parts,
                     std::string_view tail) {
  std::vector<iovec> iov;
  iov.reserve(parts.size() + 2);
  iov.push_back(PieceOf(head));
  for (std::string_view p : parts) iov.push_back(PieceOf(p));
  iov.push_back(PieceOf(tail));
  WriteWaiting(s, iov);
}

// Writes held as far as its stream takes it now, without waiting for the
// stream or its lock, and keeps what is left; whether all of it is on the
// stream. *wake: the end of a line waits with the stream.
bool flushIfFree(Stream& s, Text& held, bool* wake) {
  const iovec one = PieceOf(held);
  const NowResult r = WriteNow(s, std::span(&one, 1));
  if (r.restLeft) *wake = true;
  if (r.taken == held.size()) {
    Release(held);
  } else {
    held.erase(0, r.taken);
  }
  return held.empty() && !r.restLeft;
}

}  // namespace

Batch& ThisBatch() {
  return batch;
}

void FlushHeld() {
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

void EmitLine(Stream& s, Text& held, std::span<const std::string_view> parts,
              std::string_view tail) {
  // Written under the stream's lock piece by piece: a line stays whole on
  // the stream without being gathered into one buffer first.
  if (!batch.on) return writeLineLocked(s, held, parts, tail);
  const std::size_t total = TotalSize(parts) + tail.size();
  if (held.size() + total < kBatchLimit) {
    for (std::string_view p : parts) held.append(p);
    held.append(tail);
    NoteHeld(batch);
    return;
  }
  // A long line goes out from where it lies when the stream is free and
  // nothing of this thread's is still to be written before it.
  if (total >= kBatchLimit && batch.out.empty() && batch.err.empty() && !Writer::Get().Holds()) {
    std::vector<iovec> iov;
    iov.reserve(parts.size() + 1);
    for (std::string_view p : parts) iov.push_back(PieceOf(p));
    iov.push_back(PieceOf(tail));
    // One line: the stream takes all of it (perhaps its end kept as the
    // stream's rest, which the writer thread then writes) or none.
    const NowResult r = WriteNow(s, iov);
    if (r.restLeft) Writer::Get().Push(batch.out, batch.err);
    if (r.taken == total) return;
  }
  for (std::string_view p : parts) held.append(p);
  held.append(tail);
  FlushHeld();
}

void Emit(Text& held, std::string_view text) {
  held.append(text);
  NoteHeld(batch);
  if (held.size() >= kBatchLimit) FlushHeld();
}

}  // namespace detail

void SetBatching(bool on, HeldHook onHeld) {
  if (!on) {
    // Lines written at once from here on must not overtake held ones.
    FlushBatch();
  }
  detail::batch.on = on;
  detail::batch.hook = on ? onHeld : HeldHook{};
}

bool BatchPending() {
  return !detail::batch.out.empty() || !detail::batch.err.empty();
}

void FlushBatch() {
  detail::FlushHeld();
  detail::Writer::Get().WaitMine();
}

void WriteBatch() {
  detail::FlushHeld();
}

}  // namespace logx
