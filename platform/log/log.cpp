/*
 * Sends log text to standard output or standard error, choosing by the calling thread's batch
 * state: a batching thread passes its own held text for that stream, any other an empty one or
 * none.
 */
#include "platform/log/log.h"

#include <ctime>

#include "platform/log/batch.h"

namespace logx {

using detail::StderrStream;
using detail::StdoutStream;

void Printf(std::string_view message) {
  // The prefix is a view that this thread's next PrefixFor call invalidates, so it must not be
  // kept past this call.
  const std::string_view parts[] = {detail::PrefixFor(int64_t(std::time(nullptr))), message};
  detail::Batch& batch = detail::ThisBatch();
  detail::Text none;
  // An empty message still ends its line here, while "a\n" gets no second newline.
  detail::EmitLine(StderrStream(), batch.on ? batch.err : none, parts, detail::NewlineFor(message));
}

void Println(std::string_view line) {
  PrintlnParts(std::span(&line, 1));
}

void PrintlnParts(std::span<const std::string_view> parts) {
  detail::Batch& batch = detail::ThisBatch();
  detail::Text none;
  detail::EmitLine(StdoutStream(), batch.on ? batch.out : none, parts, "\n");
}

void Stderr(std::string_view text) {
  detail::Batch& batch = detail::ThisBatch();
  if (batch.on) return detail::Emit(batch.err, text);
  detail::WriteLocked(StderrStream(), text);
}

void Stdout(std::string_view text) {
  detail::Batch& batch = detail::ThisBatch();
  if (batch.on) return detail::Emit(batch.out, text);
  detail::WriteLocked(StdoutStream(), text);
}

void PrepareStreams() {
  // Without the qualifier this would call itself forever.
  detail::PrepareStreams();
}

}  // namespace logx
