// The Redis URL forms: what each names, and what is refused with which reason.
#include "platform/redis/address.h"

#include <gtest/gtest.h>

namespace {

TEST(RedisAddress, Forms) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* socket;
    int db;
    // What Text() must give: the socket path, or host and port with the default port filled in.
    // The database is left out, and an IPv6 host gets its brackets back: host ::1 with port 6380
    // reads [::1]:6380.
    const char* text;
  } cases[] = {
      {"redis://127.0.0.1:6379/0", "127.0.0.1", 6379, "", 0, "127.0.0.1:6379"},
      {"redis://127.0.0.1", "127.0.0.1", 6379, "", 0, "127.0.0.1:6379"},
      {"redis://127.0.0.1/", "127.0.0.1", 6379, "", 0, "127.0.0.1:6379"},
      {"redis://localhost:7000/12", "localhost", 7000, "", 12, "localhost:7000"},
      {"redis://[::1]:6380/1", "::1", 6380, "", 1, "[::1]:6380"},
      {"redis+unix:///run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", 0,
       "/run/redis/redis.sock"},
      {"redis+unix:///tmp/r.sock?db=3", "", 6379, "/tmp/r.sock", 3, "/tmp/r.sock"},
  };
  for (const Case& c : cases) {
    // A fresh address for each row, so a field the parser leaves alone shows its default and not
    // the previous row's value.
    redis::Address a;
    std::string why;
    ASSERT_TRUE(redis::ParseAddress(c.url, &a, &why)) << c.url << ": " << why;
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
    EXPECT_EQ(a.socket, c.socket) << c.url;
    EXPECT_EQ(a.db, c.db) << c.url;
    EXPECT_EQ(a.Text(), c.text) << c.url;
  }
}

TEST(RedisAddress, Refusals) {
  struct Case {
    const char* url;
    // Compared in full, so a reworded reason in the parser must be changed here too.
    const char* why;
  } cases[] = {
      {"memory", "not a URL"},
      {"", "not a URL"},
      {"http://127.0.0.1:6379", "the scheme must be redis:// or redis+unix://"},
      {"rediss://127.0.0.1:6379", "the scheme must be redis:// or redis+unix://"},
      {"redis://", "the host is missing"},
      {"redis:///0", "the host is missing"},
      {"redis://:secret@127.0.0.1:6379", "a user or password is not supported"},
      {"redis://user:pw@127.0.0.1", "a user or password is not supported"},
      {"redis://127.0.0.1:0", "the port is not a number from 1 to 65535"},
      {"redis://127.0.0.1:/0", "the port is not a number from 1 to 65535"},
      {"redis://127.0.0.1:99999", "the port is not a number from 1 to 65535"},
      {"redis://127.0.0.1:+1", "the port is not a number from 1 to 65535"},
      {"redis://127.0.0.1/zero", "the path must be a database number (/0)"},
      {"redis://127.0.0.1/1/2", "the path must be a database number (/0)"},
      {"redis://127.0.0.1/-1", "the path must be a database number (/0)"},
      {"redis://127.0.0.1/0?db=1", "a query (?) has no meaning here"},
      {"redis://127.0.0.1/0#x", "a fragment (#) has no meaning here"},
      {"redis+unix://host/tmp/r.sock", "a Unix socket URL has no host (redis+unix:///path)"},
      {"redis+unix://", "the socket's path must be absolute"},
      {"redis+unix:relative.sock", "the socket's path must be absolute"},
      {"redis+unix:///tmp/r.sock?db=x", "the only query is db=NUMBER"},
      {"redis+unix:///tmp/r.sock?timeout=1", "the only query is db=NUMBER"},
  };
  for (const Case& c : cases) {
    redis::Address a;
    std::string why;
    // A URL wrongly accepted is reported and the remaining rows still run. Only the result and the
    // reason are checked; what a refused parse leaves in the address is not.
    EXPECT_FALSE(redis::ParseAddress(c.url, &a, &why)) << c.url;
    EXPECT_EQ(why, c.why) << c.url;
  }
}

}  // namespace
