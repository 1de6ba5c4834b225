// The standard logger and the plain line writer for standard output.
//
// Both write whole lines in one system call under a lock, so lines of
// concurrent threads never mix. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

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

// The line Printf writes for message at unixSeconds: the local date and
// time prefix, the message, and a newline when the message lacks one.
std::string FormatLine(std::string_view message, int64_t unixSeconds);

// Batching, for threads that serve many requests: while it is on, the
// calling thread's lines are held in a buffer of its own and written, still
// whole and in order, by WriteBatch or FlushBatch (or when the buffer grows
// large). The HTTP server writes once its thread has run what is ready,
// before it waits for more, so lines leave within one turn of the event
// loop. While another thread is writing a stream, a batch is handed to a
// writer thread rather than waited for: lines of one thread stay in order,
// and each batch's standard output lines come before its standard error
// lines; the writer's queue is bounded (a thread waits for room).
void SetBatching(bool on);  // off flushes first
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

// Appends text to out with every control character (below 0x20, and 0x7F)
// written as a visible escape ("\x0a"), so that a value from outside can
// never end a line early or forge one; every other byte is kept.
void AppendEscaped(std::string& out, std::string_view text);
// Whether text holds a byte that AppendEscaped would escape.
bool HasControl(std::string_view text);

// Appends the line made of parts, and its newline, to out as it is: for
// lines that HasControl has passed, to be written later with CleanLines.
// Inline: the lines are made where the parts' count is known.
inline void AppendLineOf(std::string& out, std::span<const std::string_view> parts) {
  for (std::string_view p : parts) out.append(p);
  out.push_back('\n');
}

// A sink for plain diagnostic lines (the file-system trace). The process
// uses StdoutSink; tests inject their own to compare lines.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // One line, without its newline.
  virtual void Line(std::string_view line) = 0;
  // One line made of parts, in order: the same as Line of their
  // concatenation. This default builds it; StdoutSink writes the parts
  // where they lie, so that a long line is never copied whole.
  virtual void LineOf(std::span<const std::string_view> parts);
  void LineOf(std::initializer_list<std::string_view> parts) {
    LineOf(std::span(parts.begin(), parts.size()));
  }
  // Whole lines made before (AppendLineOf), each ending in '\n' and
  // holding no other control character: the same as Line of each. This
  // default splits them; StdoutSink writes them as they are.
  virtual void CleanLines(std::string_view text);
  // Whether every line given is dropped, so that callers need not build
  // lines they would only keep for later.
  virtual bool Discards() const { return false; }
};

// The sink that writes each line to standard output with Println, its
// control characters escaped (AppendEscaped).
LineSink& StdoutSink();
// Turns StdoutSink's lines on or off (on by default); off, it drops every
// line it is given.
void SetTrace(bool on);

}  // namespace logx
