// The standard logger and the plain line writer for standard output.
//
// Both write whole lines in one system call under a lock, so lines of
// concurrent threads never mix. Safe to call from any thread.
//
// The library's other parts have headers of their own, included here for
// the logger's users: the line's format (format.h), the escaping of
// control characters (escape.h) and the trace's line sinks (line_sink.h).
#pragma once

#include <span>
#include <string_view>

#include "platform/log/escape.h"
#include "platform/log/format.h"
#include "platform/log/line_sink.h"

namespace logx {

// Writes "YYYY/MM/DD HH:MM:SS " (local time) and the message to standard
// error, adding a newline only when the message lacks one.
void Printf(std::string_view message);

// Writes the line and a newline to standard output, with no prefix.
void Println(std::string_view line);
// The same for the line made of parts, in order, written from where they
// lie: a long line is not copied on its way out.
void PrintlnParts(std::span<const std::string_view> parts);

// Writes the text exactly as given to standard error / standard output,
// in one piece.
void Stderr(std::string_view text);
void Stdout(std::string_view text);

// What a batching thread is told each time it holds a line: fn(arg), on
// that thread, so that its event loop can write the batch before it waits.
struct HeldHook {
  void (*fn)(void* arg) = nullptr;
  void* arg = nullptr;
};

// Batching, for threads that serve many requests: while it is on, the
// calling thread's lines are held in a buffer of its own and written, still
// whole and in order, by WriteBatch or FlushBatch (or when the buffer grows
// large); onHeld hears of every line held. While another thread is writing
// a stream, a batch is handed to a writer thread rather than waited for:
// lines of one thread stay in order, and each batch's standard output
// lines come before its standard error lines; the writer's queue is
// bounded (a thread waits for room).
void SetBatching(bool on, HeldHook onHeld = {});  // off flushes first
// Writes or hands over the held lines; FlushBatch also returns only once
// every line this thread held is written.
void WriteBatch();
void FlushBatch();
// Whether the calling thread holds lines not yet written.
bool BatchPending();

// Makes standard output and standard error safe for threads that must
// never wait for them: a pipe or terminal is reopened as a non-blocking
// description of this process's own, so a batching thread writes only
// what the stream takes at once and hands the rest on. When a stream
// takes no byte for a second (a reader that stopped reading), the lines
// waiting for it are dropped until it takes one again, counted, and
// noted on standard error. Called once at start-up, before other threads
// write; without it a stream is written as it was opened.
void PrepareStreams();

}  // namespace logx
