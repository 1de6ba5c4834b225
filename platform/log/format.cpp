/*
 * Builds log lines from local time to the second, the message and whatever NewlineFor adds,
 * formatting the time anew only when the calling thread's second changes.
 */
#include "platform/log/format.h"

#include <ctime>

namespace logx {

namespace detail {

namespace {

// Writes the last two digits, zero-padded: 7 gives "07", 123 gives "23".
void put2(char* out, int v) {
  out[0] = char('0' + v / 10 % 10);
  out[1] = char('0' + v % 10);
}

// Fills bytes 0 to 19 without a terminating NUL, as in "2024/03/09 07:05:02 ".
void formatPrefix(int64_t unixSeconds, char out[kPrefixLen]) {
  const std::time_t t = std::time_t(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  put2(out, year / 100);
  put2(out + 2, year % 100);
  out[4] = '/';
  put2(out + 5, tm.tm_mon + 1);
  out[7] = '/';
  put2(out + 8, tm.tm_mday);
  out[10] = ' ';
  put2(out + 11, tm.tm_hour);
  out[13] = ':';
  put2(out + 14, tm.tm_min);
  out[16] = ':';
  put2(out + 17, tm.tm_sec);
  out[19] = ' ';
}

// The prefix of the last second the thread logged in.
struct PrefixCache {
  int64_t second = -1;
  char text[kPrefixLen];
};

}  // namespace

// The view points into the calling thread's cache, so it must be used before that thread asks for
// another second.
std::string_view PrefixFor(int64_t unixSeconds) {
  thread_local PrefixCache cache;
  if (cache.second != unixSeconds) {
    formatPrefix(unixSeconds, cache.text);
    cache.second = unixSeconds;
  }
  return std::string_view(cache.text, kPrefixLen);
}

void AppendLine(std::string& out, std::string_view message, int64_t unixSeconds) {
  out.append(PrefixFor(unixSeconds));
  out.append(message);
  out.append(NewlineFor(message));
}

}  // namespace detail

std::string FormatLine(std::string_view message, int64_t unixSeconds) {
  std::string out;
  out.reserve(detail::kPrefixLen + message.size() + 1);
  detail::AppendLine(out, message, unixSeconds);
  return out;
}

}  // namespace logx
