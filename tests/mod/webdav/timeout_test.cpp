// The Timeout header of LOCK: which values give a duration, none, or a
// refusal.
#include "mod/webdav/timeout.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Only the part before the first comma counts, with spaces and tabs around it removed:
// "Second-5,Second-9" gives 5, and "bogus, Second-5" is refused despite its valid second part. An
// empty header is accepted, but one of blanks is not. Names are case-sensitive.
TEST(ParseTimeout, Table) {
  // The largest value of 32 bits. The limit applies to the number, not to the count of digits, so
  // leading zeros are harmless while 4294967296 is refused.
  constexpr uint64_t kMax = 4294967295;
  struct Case {
    const char* in;
    bool ok;
    // With ok true, nullopt means a lock without a time limit. With ok false, it is a filler that
    // is not compared.
    webdav::LockDuration want;
  } cases[] = {
      // No duration.
      {"", true, std::nullopt},
      {"Infinite", true, std::nullopt},
      {"  Infinite\t", true, std::nullopt},
      {"Infinite, Second-5", true, std::nullopt},
      {"Infinite,", true, std::nullopt},
      // Seconds.
      {"Second-5", true, 5},
      {"Second-0", true, 0},
      {"Second-4294967295", true, kMax},
      {"Second-00000000000000000000004294967295", true, kMax},
      {"Second-007", true, 7},
      {"Second-5, Infinite", true, 5},
      {"Second-5,Second-9", true, 5},
      {" \tSecond-7 ,x", true, 7},
      // Refused, whatever follows the first comma.
      {"Second-4294967296", false, std::nullopt},
      {"Second-99999999999999999999999999", false, std::nullopt},
      {"Second-", false, std::nullopt},
      {"Second-, Second-5", false, std::nullopt},
      {"second-5", false, std::nullopt},
      {"SECOND-5", false, std::nullopt},
      {"infinite", false, std::nullopt},
      {"Infinite-5", false, std::nullopt},
      {"Second-+5", false, std::nullopt},
      {"Second--5", false, std::nullopt},
      {"Second-5x", false, std::nullopt},
      {"Second-5.0", false, std::nullopt},
      {"Second- 5", false, std::nullopt},
      {"Second-5 6", false, std::nullopt},
      {"Second5", false, std::nullopt},
      {"5", false, std::nullopt},
      {"bogus, Second-5", false, std::nullopt},
      {", Infinite", false, std::nullopt},
      {"   ", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // A refusal leaves the previous value alone.
    webdav::LockDuration got = 12345;
    EXPECT_EQ(webdav::ParseTimeout(c.in, &got), c.ok) << '"' << c.in << '"';
    // No row wants 12345, so finding it afterwards shows that nothing was written.
    EXPECT_EQ(got, c.ok ? c.want : webdav::LockDuration(12345)) << '"' << c.in << '"';
  }
}

}  // namespace
