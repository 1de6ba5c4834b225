// The route table over a server of its own.
#include "platform/http/mux.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/server/server.h"
#include "platform/static/content.h"
#include "raw_client.h"

namespace servertest {
namespace {

// The body names both the chosen route and the path the handler was given, so one comparison
// checks routing and decoding: "/m%65ta" must answer "meta /meta". The lambda keeps its own copy
// of name because it outlives this call.
http::Handler says(std::string name) {
  return [name](http::ResponseWriter& w, http::Request& r) { w.Write(name + " " + r.path + "\n"); };
}

// The static initialiser runs once, so the tests that call this share one server and one route
// table. It returns without waiting for the thread to reach Serve.
int muxPort() {
  static int port = [] {
    auto* mux = new http::ServeMux();  // lives as long as the server
    mux->Handle("/", says("root"));
    mux->Handle("/disk/", says("disk"));
    mux->Handle("/disk/deep/", says("deep"));
    mux->Handle("/meta", says("meta"));
    mux->Handle("/a b", says("space"));
    platform::Error err;
    // Ownership is given up because the detached thread goes on using the listener after this
    // lambda returns.
    http::Listener* l = http::Listener::Listen(":0", &err).release();
    if (!l) std::abort();
    std::thread([l, mux] { l->Serve(mux->AsHandler()); }).detach();
    return l->Port();
  }();
  return port;
}

// The target goes in unescaped, so odd ones reach the server as written. HTTP/1.1 without a
// Connection field keeps the connection open, which lets a test send several requests in turn.
std::string request(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// A pattern ending in a slash takes its subtree by whole segments, the others one exact path:
// "/disk/deeper" falls to "/disk/", not "/disk/deep/", and "/meta/" falls to the root. One
// redirect both cleans the path and adds the missing slash, as "/./disk" goes straight to
// "/disk/".
TEST(Mux, Routes) {
  struct Case {
    std::string method, target;
    int status;
    std::string bodyOrLocation;  // the body of a 200, the Location of a 301
  };
  const Case cases[] = {
      {"GET", "/meta", 200, "meta /meta\n"},
      {"GET", "/meta?x=1", 200, "meta /meta\n"},
      {"GET", "/meta/", 200, "root /meta/\n"},
      {"GET", "/metadata", 200, "root /metadata\n"},
      {"GET", "/m%65ta", 200, "meta /meta\n"},
      {"GET", "/a%20b", 200, "space /a b\n"},
      {"GET", "/disk/", 200, "disk /disk/\n"},
      {"GET", "/disk/x/y", 200, "disk /disk/x/y\n"},
      {"GET", "/disk/deep/z", 200, "deep /disk/deep/z\n"},  // the longest subtree wins
      {"GET", "/disk/deeper", 200, "disk /disk/deeper\n"},
      {"GET", "/disk/deep", 301, "/disk/deep/"},
      {"GET", "/", 200, "root /\n"},
      {"GET", "/disk", 301, "/disk/"},
      {"GET", "/disk?x=1", 301, "/disk/?x=1"},
      {"GET", "/disk?", 301, "/disk/"},
      {"GET", "/./disk", 301, "/disk/"},
      {"GET", "//meta", 301, "/meta"},
      {"GET", "/a/../meta", 301, "/meta"},
      {"GET", "/a/../meta?q=%41", 301, "/meta?q=%41"},
      {"GET", "/x//y/./z/", 301, "/x/y/z/"},
      {"GET", "/..", 301, "/"},
      {"GET", "/disk/a/../b%20c", 301, "/disk/b%20c"},
      {"GET", "http://h", 301, "/"},
      {"PROPFIND", "/disk", 301, "/disk/"},
      // Canonical already: routed as sent.
      {"GET", "/disk/.x", 200, "disk /disk/.x\n"},
      {"GET", "/disk/..x/", 200, "disk /disk/..x/\n"},
      {"GET", "/disk/x./...", 200, "disk /disk/x./...\n"},
      // Not canonical: one "." or ".." element or empty segment anywhere.
      {"GET", "/disk/./x", 301, "/disk/x"},
      {"GET", "/disk/x/.", 301, "/disk/x"},
      {"GET", "/disk/x/..", 301, "/disk/"},
      {"GET", "/disk/x//", 301, "/disk/x/"},
      // Browsers take a backslash for a slash: no Location may name
      // another host ("/\evil.com" would).
      {"GET", "/./\\evil.com", 301, "/%5Cevil.com"},
      {"GET", "//\\evil.com", 301, "/%5Cevil.com"},
      {"GET", "/x/../\\evil.com", 301, "/%5Cevil.com"},
      {"GET", "/.//\\/evil.com?q=1", 301, "/%5C/evil.com?q=1"},
      {"GET", "/./\\\\evil.com", 301, "/%5C\\evil.com"},
      {"GET", "/a/./b\\c", 301, "/a/b\\c"},
  };
  // The cases share one connection, so each answer must be read whole before the next request;
  // leftover bytes would spoil the case after it.
  RawConn c(muxPort());
  for (const Case& k : cases) {
    c.Send(request(k.method, k.target));
    Answer a = c.Read();
    EXPECT_EQ(a.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(k.status == 200 ? a.body : a.Get("Location"), k.bodyOrLocation)
        << k.method << " " << k.target;
  }
}

// The Location carries the query as sent, while the HTML body escapes it: the five characters
// after "a=" become entities, which brings that body to 67 bytes.
TEST(Mux, RedirectRepliesByMethod) {
  RawConn c(muxPort());
  c.Send(request("GET", "/disk?a=<'&\">"));
  EXPECT_EQ(c.Read().raw,
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /disk/?a=<'&\">\r\nContent-Type: "
            "text/html; charset=utf-8\r\n"
            "Content-Length: 67\r\nDate: <date>\r\n\r\n"
            "<a href=\"/disk/?a=&lt;&#39;&amp;&#34;&gt;\">Moved Permanently</a>.\n\n");
  c.Send(request("HEAD", "/disk"));
  EXPECT_EQ(c.Read(true).raw,
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /disk/\r\nContent-Type: text/html; "
            "charset=utf-8\r\n"
            "Date: <date>\r\n\r\n");
  c.Send(request("PROPFIND", "/disk"));
  EXPECT_EQ(c.Read().raw,
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /disk/\r\nContent-Length: 0\r\nDate: "
            "<date>\r\n\r\n");
  // The link in the body is the Location.
  c.Send(request("GET", "//\\evil.com"));
  EXPECT_EQ(c.Read().body, "<a href=\"/%5Cevil.com\">Moved Permanently</a>.\n\n");
}

TEST(Mux, StarTargetAndConnect) {
  RawConn c(muxPort());
  // The five body bytes must be consumed, or the CONNECT that follows on this connection would be
  // parsed starting at "hello".
  c.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.Read().raw, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  c.Send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
  EXPECT_EQ(c.Read().raw,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Length: 19\r\nDate: <date>\r\n\r\n404 page not found\n");
  c.Send("GET * HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(
      c.Read().raw,
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  // That answer ends the connection, so the HTTP/1.0 request below needs a new one. Its answer has
  // no Connection field, as closing is the default in that version.
  EXPECT_TRUE(c.ClosedByServer());

  RawConn old(muxPort());
  old.Send("GET * HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read().raw,
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
}

// A ".." at the root is dropped: "/a/../../b" gives "/b". A trailing slash survives, but a final
// "." adds none. Escapes are not decoded, so "/a%2F.." is a single segment and stays unchanged.
TEST(Mux, CanonicalPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"a", "/a"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../../b", "/b"},
      {"/a/..", "/"},
      {"/a/.", "/a"},
      {"/a//b//", "/a/b/"},
      {"/../", "/"},
      {"/a%2F..", "/a%2F.."},
      {"/a/b/../../..", "/"},
      {"a/../b/", "/b/"},
      {"/./.", "/"},
      {"/a/b/c/../d", "/a/b/d"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::CanonicalRoutePath(in), want) << in;
}

// Routes look at a path's first segments only, however many it has; the
// count of the rest still tells a subtree's member from an exact route.
TEST(Mux, DeepPathsRouteByTheirFirstSegments) {
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s.append(unit);
    return s;
  };
  // 200,000 bytes in 100,000 segments. In the redirect case the two ".." elements remove the last
  // two segments, which leaves 99,998 before the "x".
  const std::string deep = repeat("a/", 100000);
  struct Case {
    std::string target;
    int status;
    std::string bodyOrLocation;
  };
  const Case cases[] = {
      {"/disk/" + deep, 200, "disk /disk/" + deep + "\n"},
      {"/disk/deep/" + deep, 200, "deep /disk/deep/" + deep + "\n"},
      {"/meta/" + deep, 200, "root /meta/" + deep + "\n"},
      {"/disk/deep/" + deep + "../../x", 301, "/disk/deep/" + repeat("a/", 99998) + "x"},
      {"/disk/" + deep + "z", 200, "disk /disk/" + deep + "z\n"},
  };
  RawConn c(muxPort());
  for (const Case& k : cases) {
    c.Send(request("GET", k.target));
    Answer a = c.Read();
    EXPECT_EQ(a.status, k.status) << k.target.substr(0, 40);
    // EXPECT_TRUE on the comparison, unlike EXPECT_EQ, does not print both huge strings on
    // failure; the target is cut to 40 characters to the same effect.
    EXPECT_TRUE((k.status == 200 ? a.body : a.Get("Location")) == k.bodyOrLocation)
        << k.target.substr(0, 40);
  }
}

// The first Handle must succeed, since it is what makes the second a duplicate. The mux is local,
// so the shared server's routes stay as they are.
TEST(Mux, RefusesBadPatterns) {
  http::ServeMux mux;
  mux.Handle("/x", says("x"));
  EXPECT_THROW(mux.Handle("/x", says("again")), std::invalid_argument);
  EXPECT_THROW(mux.Handle("x", says("relative")), std::invalid_argument);
  EXPECT_THROW(mux.Handle("", says("empty")), std::invalid_argument);
}

}  // namespace
}  // namespace servertest
