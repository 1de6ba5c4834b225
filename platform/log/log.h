// The standard logger and the plain line writer for standard output.
//
// Both write whole lines in one system call under a lock, so lines of
// concurrent threads never mix. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace logx {

// Writes "YYYY/MM/DD HH:MM:SS " (local time) and the message to standard
// error, adding a newline only when the message lacks one.
void Printf(std::string_view message);

// Writes the line and a newline to standard output, with no prefix.
void Println(std::string_view line);

// Writes the text exactly as given to standard error / standard output,
// in one piece.
void Stderr(std::string_view text);
void Stdout(std::string_view text);

// The line Printf writes for message at unixSeconds: the local date and
// time prefix, the message, and a newline when the message lacks one.
std::string FormatLine(std::string_view message, int64_t unixSeconds);

// A sink for plain diagnostic lines (the file-system trace). The process
// uses StdoutSink; tests inject their own to compare lines.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // One line, without its newline.
  virtual void Line(std::string_view line) = 0;
};

// The sink that writes each line to standard output with Println.
LineSink& StdoutSink();

}  // namespace logx
