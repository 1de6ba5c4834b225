/*
 * Formats a time as the 29-character HTTP date and reads three text forms back into a time.
 * Formatting goes through AppendHTTPDate, which first asks a two-entry memory private to each
 * thread and only on a miss works out the calendar fields. Parsing tries one form after another;
 * each parser checks length and separators before it reads fixed positions, then hands plain
 * numbers to make, which decides whether they name a real day. The name tables are shared by both
 * directions, so their spelling and order matter to both.
 */
#include "platform/http/httpdate.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

namespace http {

namespace {

using namespace std::chrono;

// Sunday comes first because weekday::c_encoding, used as the index when formatting, counts from
// Sunday as 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes exactly two characters, the last two decimal digits of v, with a leading zero: 7 gives
// "07".
void put2(char* out, unsigned v) {
  out[0] = char('0' + v / 10 % 10);
  out[1] = char('0' + v % 10);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// n digits at s[at]; -1 when any is not a digit.
int digits(std::string_view s, size_t at, size_t n) {
  // A field running past the end yields the same -1 as a bad character, so callers need one test
  // for both.
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!isDigit(s[at + i])) return -1;
    v = v * 10 + (s[at + i] - '0');
  }
  return v;
}

template <size_t N>
bool oneOf(std::string_view word, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names)
    if (word == n) return true;
  return false;
}

// Counts from 1, leaving 0 free to mean an unknown name. The match is case-sensitive: "Nov" gives
// 11, "nov" gives 0.
int monthOf(std::string_view word) {
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (word == kMonths[i]) return int(i) + 1;
  return 0;
}

// "HH:MM:SS" at s[at].
bool clock(std::string_view s, size_t at, int* h, int* m, int* sec) {
  // The length test must come first, since the colons are then read without further checks.
  if (at + 8 > s.size() || s[at + 2] != ':' || s[at + 5] != ':') return false;
  *h = digits(s, at, 2);
  *m = digits(s, at + 3, 2);
  *sec = digits(s, at + 6, 2);
  // A -1 from digits fails the lower bounds here, so it needs no test of its own. A second of 60
  // is refused.
  return *h >= 0 && *h < 24 && *m >= 0 && *m < 60 && *sec >= 0 && *sec < 60;
}

std::optional<platform::Time> make(int y, int mon, int d, int h, int m, int s) {
  const year_month_day ymd{year{y}, month{unsigned(mon)}, day{unsigned(d)}};
  // ok() knows month lengths and leap years, so 30 Feb is refused, as is 29 Feb 2023. It has to
  // pass before the conversion to sys_days below.
  if (mon < 1 || d < 1 || !ymd.ok()) return std::nullopt;
  const sys_seconds t = sys_days{ymd} + hours{h} + minutes{m} + seconds{s};
  return platform::Time{duration_cast<nanoseconds>(t.time_since_epoch())};
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<platform::Time> parseFixdate(std::string_view s) {
  // The exact length makes every fixed position below readable. The day name must be one of the
  // seven but is not compared with the date.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[25] != ' ' || s.substr(26) != "GMT" || !oneOf(s.substr(0, 3), kDays))
    return std::nullopt;
  const int d = digits(s, 5, 2), mon = monthOf(s.substr(8, 3)), y = digits(s, 12, 4);
  int h, m, sec;
  if (d < 0 || mon == 0 || y < 0 || !clock(s, 17, &h, &m, &sec)) return std::nullopt;
  return make(y, mon, d, h, m, sec);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<platform::Time> parseRfc850(std::string_view s) {
  const size_t comma = s.find(',');
  if (comma == std::string_view::npos || !oneOf(s.substr(0, comma), kLongDays)) return std::nullopt;
  // The day name varies in length, so positions count from the comma, which stays as r[0]: ",
  // 06-Nov-94 08:49:37 GMT" is 24 characters, with the day at 2 and the clock at 12.
  std::string_view r = s.substr(comma);
  if (r.size() != 24 || r[1] != ' ' || r[4] != '-' || r[8] != '-' || r[11] != ' ' || r[20] != ' ' ||
      r.substr(21) != "GMT")
    return std::nullopt;
  const int d = digits(r, 2, 2), mon = monthOf(r.substr(5, 3)), yy = digits(r, 9, 2);
  int h, m, sec;
  if (d < 0 || mon == 0 || yy < 0 || !clock(r, 12, &h, &m, &sec)) return std::nullopt;
  // Two-digit years as POSIX reads them: 69-99 are 1969-1999, 00-68 are 20xx.
  return make(yy >= 69 ? 1900 + yy : 2000 + yy, mon, d, h, m, sec);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<platform::Time> parseAsctime(std::string_view s) {
  if (s.size() != 24 || s[3] != ' ' || s[7] != ' ' || s[10] != ' ' || s[19] != ' ' ||
      !oneOf(s.substr(0, 3), kDays))
    return std::nullopt;
  const int mon = monthOf(s.substr(4, 3));
  // A day below 10 is padded with a space, so " 6" is read as the single digit at 9, while "16" is
  // read as two digits from 8.
  const int d = s[8] == ' ' ? digits(s, 9, 1) : digits(s, 8, 2);
  const int y = digits(s, 20, 4);
  int h, m, sec;
  if (mon == 0 || d < 0 || y < 0 || !clock(s, 11, &h, &m, &sec)) return std::nullopt;
  return make(y, mon, d, h, m, sec);
}

}  // namespace

std::string FormatHTTPDate(platform::Time t) {
  std::string out;
  AppendHTTPDate(out, t);
  return out;
}

namespace {

// The last two seconds this thread formatted: an answer's Date and the
// times of the files it lists repeat from call to call.
struct FormattedSecond {
  int64_t secs = 0;
  // Needed because secs of 0 is itself a valid time, the start of 1970; without the flag an unused
  // entry would match it.
  bool set = false;
  char text[29];
};
thread_local FormattedSecond tFormatted[2];
thread_local unsigned tNextFormatted = 0;

}  // namespace

void AppendHTTPDate(std::string& out, platform::Time t) {
  // floor rounds towards the past, so half a second before 1970 becomes 23:59:59 on 31 December
  // 1969 and not midnight.
  const sys_seconds secs = floor<seconds>(t);
  const int64_t key = secs.time_since_epoch().count();
  for (const FormattedSecond& f : tFormatted) {
    if (f.set && f.secs == key) {
      out.append(f.text, sizeof f.text);
      return;
    }
  }
  const sys_days days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss<seconds> hms{secs - days};
  const int y = int(ymd.year());
  // "Tue, 02 Jan 2024 03:04:05 GMT"
  const std::size_t at = out.size();
  // Filling with spaces supplies the separators at 4, 7, 11, 16 and 25, which are not written
  // again. The pointer is taken after this append, as growing the string may move its text.
  out.append(29, ' ');
  char* p = out.data() + at;
  const std::string_view wd = kDays[weekday{days}.c_encoding()];
  p[0] = wd[0], p[1] = wd[1], p[2] = wd[2], p[3] = ',';
  put2(p + 5, unsigned(ymd.day()));
  const std::string_view mon = kMonths[unsigned(ymd.month()) - 1];
  p[8] = mon[0], p[9] = mon[1], p[10] = mon[2];
  // The year is written in two halves: 2024 gives 20, then 24.
  put2(p + 12, unsigned(y / 100 % 100));
  put2(p + 14, unsigned(y % 100));
  put2(p + 17, unsigned(hms.hours().count()));
  p[19] = ':';
  put2(p + 20, unsigned(hms.minutes().count()));
  p[22] = ':';
  put2(p + 23, unsigned(hms.seconds().count()));
  p[26] = 'G', p[27] = 'M', p[28] = 'T';
  FormattedSecond& f = tFormatted[tNextFormatted];
  // Switches between entries 0 and 1, so a miss replaces the entry written longer ago and two
  // alternating seconds both stay remembered.
  tNextFormatted ^= 1;
  f.secs = key;
  f.set = true;
  std::copy(p, p + sizeof f.text, f.text);
}

std::optional<platform::Time> ParseHTTPDate(std::string_view text) {
  // The forms exclude one another by their day name and what follows it, so the order of the
  // attempts does not change the result.
  if (auto t = parseFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

}  // namespace http
