// The standard logger's line: "YYYY/MM/DD HH:MM:SS " in local time, the
// message, and a newline when the message lacks one.
//
// Thread-safe: the prefix is cached per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace logx {

// The line Printf writes for message at unixSeconds: the local date and
// time prefix, the message, and a newline when the message lacks one.
std::string FormatLine(std::string_view message, int64_t unixSeconds);

namespace detail {

inline constexpr std::size_t kPrefixLen = 20;  // "2006/01/02 15:04:05 "

// The prefix for unixSeconds, valid until the thread's next call; a busy
// thread converts the time once per second.
std::string_view PrefixFor(int64_t unixSeconds);

// The newline a message still needs: none when it ends in one.
inline std::string_view NewlineFor(std::string_view message) {
  return message.empty() || message.back() != '\n' ? "\n" : "";
}

// Appends the line FormatLine makes to out.
void AppendLine(std::string& out, std::string_view message, int64_t unixSeconds);

}  // namespace detail
}  // namespace logx
