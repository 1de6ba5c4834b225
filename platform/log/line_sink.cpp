#include "platform/log/line_sink.h"

#include <atomic>
#include <cstring>

#include "platform/log/batch.h"
#include "platform/log/escape.h"
#include "platform/log/log.h"

namespace logx {

namespace {

std::atomic<bool> traceOff{false};

class StdoutLineSink : public LineSink {
 public:
  using LineSink::LineOf;
  bool Discards() const override { return traceOff.load(std::memory_order_relaxed); }
  void Line(std::string_view line) override { LineOf(std::span(&line, 1)); }
  void ControlFreeLines(std::string_view text) override {
    if (text.empty() || Discards()) return;
    // Nothing to escape: written as a line of one part, its newline the
    // line's own.
    const std::string_view body = text.substr(0, text.size() - 1);
    detail::Batch& batch = detail::ThisBatch();
    detail::Text none;
    detail::EmitLine(detail::StdoutStream(), batch.on ? batch.out : none, std::span(&body, 1),
                     "\n");
  }
  void LineOf(std::span<const std::string_view> parts) override {
    if (Discards()) return;
    // A short line while batching, the common case: the parts go straight
    // into the batch and are checked there in one pass.
    if (detail::Batch& batch = detail::ThisBatch(); batch.on) {
      detail::Text& held = batch.out;
      const size_t start = held.size();
      const size_t total = detail::TotalSize(parts);
      if (start + total + 1 < detail::kBatchLimit) {
        // Grown once, then filled in place: a trace line has up to seven
        // parts, and appending each one was most of the cost of a line.
        held.resize(start + total + 1);
        char* at = held.data() + start;
        for (std::string_view p : parts) {
          if (p.empty()) continue;  // its data may be null
          std::memcpy(at, p.data(), p.size());
          at += p.size();
        }
        if (!HasControl(std::string_view(held.data() + start, total))) {
          *at = '\n';
          detail::NoteHeld(batch);
          return;
        }
        held.resize(start);
        return escaped(parts);
      }
    }
    // Paths in trace lines come from requests; most hold nothing to escape.
    for (std::string_view p : parts)
      if (HasControl(p)) return escaped(parts);
    PrintlnParts(parts);
  }

 private:
  static void escaped(std::span<const std::string_view> parts) {
    thread_local std::string buf;
    buf.clear();
    for (std::string_view p : parts) AppendEscaped(buf, p);
    Println(buf);
    if (buf.capacity() > 64 * 1024) std::string().swap(buf);  // keeps no long line's memory
  }
};

}  // namespace

void LineSink::ControlFreeLines(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    Line(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void LineSink::LineOf(std::span<const std::string_view> parts) {
  std::string line;
  line.reserve(detail::TotalSize(parts));
  for (std::string_view p : parts) line.append(p);
  Line(line);
}

void SetTrace(bool on) {
  traceOff.store(!on, std::memory_order_relaxed);
}

LineSink& StdoutSink() {
  static StdoutLineSink sink;
  return sink;
}

}  // namespace logx
