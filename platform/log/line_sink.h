// Sinks for plain diagnostic lines (the file-system trace): the interface,
// and the process's sink, which writes each line to standard output with
// its control characters escaped (escape.h).
//
// Thread safety: StdoutSink and SetTrace may be used from any thread; a
// sink of a test's is the test's business.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace logx {

// Appends the line made of parts, and its newline, to out as it is: for
// lines that HasControl has passed, to be written later with
// ControlFreeLines. Inline: the lines are made where the parts' count is
// known.
inline void AppendLineOf(std::string& out, std::span<const std::string_view> parts) {
  for (std::string_view p : parts) out.append(p);
  out.push_back('\n');
}

// The process uses StdoutSink; tests inject their own to compare lines.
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
  // holding no other control character, so none needs escaping: the same
  // as Line of each. This default splits them; StdoutSink writes them as
  // they are.
  virtual void ControlFreeLines(std::string_view text);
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
