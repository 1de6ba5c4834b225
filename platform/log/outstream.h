// Internal to the logger: the two output streams and the two ways lines
// reach them.
//
// Each stream is written under its own lock. A write that the stream takes
// only in part leaves the rest of its current line with the stream, and
// whoever writes the stream next writes that first, so every line stays
// whole however a write was cut short.
//
// - WriteNow, for threads that serve requests: tries the lock, writes what
//   the stream takes at once and never waits for it, so that a pipe whose
//   reader has stopped cannot hold an event loop.
// - WriteWaiting, for the writer thread and threads that do not batch:
//   waits while the stream takes bytes. Once it has taken none for
//   kStall, the rest is dropped and its lines counted, and until the
//   stream takes a byte again each write makes a single attempt. Notes
//   about this are kept for standard error (TakeNotes).
//
// A stream can be written without waiting when it is a file, a socket
// (MSG_DONTWAIT), or, after PrepareStreams, a pipe or terminal reopened as
// a non-blocking description of this process's own. WriteNow never
// writes any other stream, and WriteWaiting waits for one as long as a
// write takes.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace logx::detail {

// How long a stream may take no byte before its lines are dropped.
inline constexpr std::chrono::milliseconds kStall{1000};

struct Stream;
Stream& StdoutStream();
Stream& StderrStream();

// Looks at standard output and standard error and reopens each pipe or
// terminal among them as a non-blocking description of this process's
// own, so that no other process sharing the old one is affected. Called
// at start-up, before other threads write.
void PrepareStreams();

struct NowResult {
  // Leading bytes of the pieces that are on the stream or in the rest it
  // keeps; what follows them begins a line.
  size_t taken = 0;
  // Part of a line waits with the stream: it must be written again soon.
  bool restLeft = false;
};
// Writes the pieces (whole lines) as far as the stream takes them now.
NowResult WriteNow(Stream& s, std::span<const iovec> pieces);

// Writes the pieces (whole lines), waiting for the stream as above.
void WriteWaiting(Stream& s, std::span<const iovec> pieces);

// The notes about dropped lines not yet taken (messages, without date).
std::vector<std::string> TakeNotes();
bool NotesPending();

}  // namespace logx::detail
