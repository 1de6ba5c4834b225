// Address: where a Redis server listens, as a URL names it.
//
//   redis://HOST[:PORT][/DB]        TCP; HOST a name, an IPv4 address or
//                                   [IPv6]; PORT 6379 and DB 0 unless given
//   redis+unix:///PATH[?db=DB]      a Unix socket
//
// A user or password in the URL is refused: the client does not log in, so
// a password written there would be silently ignored.
#pragma once

#include <string>
#include <string_view>

namespace redis {

struct Address {
  std::string host;    // TCP: the name or address, without brackets
  int port = 6379;     // TCP
  std::string socket;  // a Unix socket's path; empty for TCP
  int db = 0;          // the database SELECTed after connecting

  // For messages: "127.0.0.1:6379", "[::1]:6379", "/run/redis/redis.sock".
  std::string Text() const;
};

// Parses url into *out; false with *why (what is wrong, one phrase) when it
// is not one of the forms above.
bool ParseAddress(std::string_view url, Address* out, std::string* why);

}  // namespace redis
