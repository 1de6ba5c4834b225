#include "platform/redis/address.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

namespace redis {

namespace {

// A port or database number: decimal digits alone.
bool parseNumber(std::string_view s, int* db) {
  if (s.empty()) return false;
  // from_chars would accept a leading minus for an int, so "-1" is stopped here.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Too many digits for an int, such as 99999999999, give an error code and count as no number.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *db);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string Address::Text() const {
  if (!socket.empty()) return socket;
  // An IPv6 host has colons of its own; the brackets keep the port apart, as in "[::1]:6379".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

bool ParseAddress(std::string_view url, Address* out, std::string* why) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    *why = "not a URL";
    return false;
  }
  const boost::urls::url_view& u = *parsed;
  Address a;
  if (u.has_userinfo()) {
    *why = "a user or password is not supported";
    return false;
  }
  if (u.has_fragment()) {
    *why = "a fragment (#) has no meaning here";
    return false;
  }
  const std::string scheme = u.scheme();
  if (scheme == "redis") {
    if (!u.has_authority() || u.encoded_host().empty()) {
      *why = "the host is missing";
      return false;
    }
    if (u.has_query()) {
      *why = "a query (?) has no meaning here";
      return false;
    }
    switch (u.host_type()) {
      case boost::urls::host_type::ipv4:
        a.host = u.host_ipv4_address().to_string();
        break;
      case boost::urls::host_type::ipv6:
        a.host = u.host_ipv6_address().to_string();
        break;
      case boost::urls::host_type::name:
        a.host = u.host_name();
        break;
      default:
        *why = "the host is not a name or an IP address";
        return false;
    }
    if (u.has_port()) {
      if (!parseNumber(u.port(), &a.port) || a.port < 1 || a.port > 65535) {
        *why = "the port is not a number from 1 to 65535";
        return false;
      }
    }
    std::string path = u.path();
    // No path or a bare "/" keeps database 0; "/2" loses its slash and gives 2, while "/2/" is
    // refused for the second slash.
    if (!path.empty() && path != "/" && !parseNumber(std::string_view(path).substr(1), &a.db)) {
      *why = "the path must be a database number (/0)";
      return false;
    }
  } else if (scheme == "redis+unix") {
    if (u.has_authority() && !u.encoded_host().empty()) {
      *why = "a Unix socket URL has no host (redis+unix:///path)";
      return false;
    }
    a.socket = u.path();
    if (a.socket.empty() || a.socket[0] != '/') {
      *why = "the socket's path must be absolute";
      return false;
    }
    // Each db parameter overwrites the one before, so "?db=1&db=2" selects 2.
    for (const auto& p : u.params()) {
      if (p.key != "db" || !p.has_value || !parseNumber(p.value, &a.db)) {
        *why = "the only query is db=NUMBER";
        return false;
      }
    }
  } else {
    *why = "the scheme must be redis:// or redis+unix://";
    return false;
  }
  *out = std::move(a);
  return true;
}

}  // namespace redis
