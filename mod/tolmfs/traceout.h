// LineOut: where the routers' trace lines go. One function per call of a
// router makes that call's lines, and both of its ways use it: the long
// way writes them to the sink as the call runs, a kept way (fastpaths.h)
// appends them to a text that is written later with LineSink::ControlFreeLines,
// so the two can never differ.
//
// Thread safety: a value on one thread's stack.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace tolmfs {

class LineOut {
 public:
  explicit LineOut(logx::LineSink& sink) : sink_(&sink) {}
  // For a kept way: each line is appended to text as it is, with its
  // newline. REQUIRES: no part holds a control character (logx::HasControl).
  explicit LineOut(std::string& text) : text_(&text) {}

  void operator()(std::span<const std::string_view> parts) const {
    if (text_ != nullptr) {
      logx::AppendLineOf(*text_, parts);
    } else {
      sink_->LineOf(parts);
    }
  }

 private:
  logx::LineSink* sink_ = nullptr;
  std::string* text_ = nullptr;
};

}  // namespace tolmfs
