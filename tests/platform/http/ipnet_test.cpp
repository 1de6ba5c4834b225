// IP addresses and networks, as the list of trusted proxies gives them,
// against the peers a server sees.
#include "platform/http/ipnet.h"

#include <gtest/gtest.h>

namespace {

TEST(IPNet, ParsesAddressesAndNetworks) {
  struct Case {
    const char* text;
    bool ok;
    const char* peer;
    // Read only when ok is true; rows that must be refused leave it false and peer empty.
    bool contains;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1:80", true},
      {"127.0.0.1", true, "127.0.0.2:80", false},
      {"127.0.0.0/8", true, "127.9.9.9:1", true},
      {"10.0.0.0/8", true, "11.0.0.1:1", false},
      {"0.0.0.0/0", true, "203.0.113.9:1", true},
      {"::1", true, "[::1]:80", true},
      {"::1", true, "127.0.0.1:80", false},
      {"fd00::/8", true, "[fd12::1]:9", true},
      {"fd00::/8", true, "[fe80::1]:9", false},
      {"127.0.0.1", true, "[::ffff:127.0.0.1]:80", true},
      {"10.0.0.1/8", false, "", false},  // host bits set
      {"10.0.0.0/33", false, "", false},
      {"10.0.0.0/", false, "", false},
      {"localhost", false, "", false},
      {"", false, "", false},
      {"::ffff:10.0.0.0/104", false, "", false},
  };
  for (const Case& c : cases) {
    http::IPNet n;
    // A mismatch ends the test here, so Contains is not asked of a network whose parse went
    // against the table.
    ASSERT_EQ(http::ParseIPNet(c.text, &n), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(n.Contains(c.peer), c.contains) << c.text << " " << c.peer;
  }
}

}  // namespace
