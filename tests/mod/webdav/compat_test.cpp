// What a Compat adds to the fixed answers, where the end-to-end table
// cannot reach: the origin rules of trusted proxies case by case, the
// X-Oc-Mtime form, an owner that would not stand on its own in a
// discovery, and the folder page of a large folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mod/webdav/clienttime.h"
#include "mod/webdav/origin.h"
#include "platform/xml/reader.h"
#include "tests/mod/webdav/harness.h"
#include "tests/support/memfs.h"
#include "tests/support/recorder.h"

namespace {

using testing_support::MemFS;
using testing_support::ResponseRecorder;
using webdav_test::Harness;

// A range that does not parse marks the test failed but does not stop it, and the range is
// returned all the same. A bare address such as "::1" has to parse as well as one with a prefix
// length.
http::IPNet net(std::string_view text) {
  http::IPNet n;
  EXPECT_TRUE(http::ParseIPNet(text, &n)) << text;
  return n;
}

TEST(Origin, WhoseForwardingHeadersCountAndHowReferencesCompare) {
  webdav::Compat trusting;
  trusting.trustedProxies = {net("10.0.0.0/8"), net("::1")};
  // A Compat without trusted proxies is not the same as none: with it the reference "/x" names the
  // server, while with a null compat the same reference is refused for Host "h".
  webdav::Compat plain;
  struct Case {
    const char* what;
    const webdav::Compat* compat;
    const char* peer;
    const char* host;
    const char* forwardedHost;   // nullptr: none
    const char* forwardedProto;  // nullptr: none
    const char* ref;
    bool names;
  } cases[] = {
      {"fixed: same host", nullptr, "10.1.1.1:5", "h:80", nullptr, nullptr, "http://h:80/x", true},
      {"fixed: letter case counts", nullptr, "10.1.1.1:5", "h", nullptr, nullptr, "http://H/x",
       false},
      {"fixed: a path alone needs an empty Host", nullptr, "10.1.1.1:5", "h", nullptr, nullptr,
       "/x", false},
      {"fixed: forwarding ignored", nullptr, "10.1.1.1:5", "h", "pub", "https", "https://pub/x",
       false},
      {"a path alone names this server", &plain, "10.1.1.1:5", "h", nullptr, nullptr, "/x", true},
      {"no proxy trusted: Host decides", &plain, "10.1.1.1:5", "h", "pub", "https", "https://pub/x",
       false},
      {"trusted proxy: its host", &trusting, "10.1.1.1:5", "h", "pub", "https", "https://pub/x",
       true},
      {"trusted proxy: not Host then", &trusting, "10.1.1.1:5", "h", "pub", "https", "https://h/x",
       false},
      {"trusted proxy: another scheme", &trusting, "10.1.1.1:5", "h", "pub", "https",
       "http://pub/x", false},
      {"trusted proxy: default port", &trusting, "10.1.1.1:5", "h", "pub", "https",
       "https://PUB:443/x", true},
      {"trusted proxy: another port", &trusting, "10.1.1.1:5", "h", "pub", "https",
       "https://pub:8443/x", false},
      {"trusted proxy: the nearest proxy's value", &trusting, "10.1.1.1:5", "h", "evil, pub",
       "https", "https://pub/x", true},
      {"trusted proxy without X-Forwarded-Host", &trusting, "10.1.1.1:5", "h", nullptr, "https",
       "https://h/x", true},
      {"IPv6 trusted proxy", &trusting, "[::1]:5", "h", "pub", nullptr, "http://pub/x", true},
      {"IPv4 through an IPv6 socket", &trusting, "[::ffff:10.2.3.4]:5", "h", "pub", nullptr,
       "http://pub/x", true},
      {"untrusted peer", &trusting, "192.0.2.1:5", "h", "pub", "https", "https://pub/x", false},
      {"untrusted peer: Host still counts", &trusting, "192.0.2.1:5", "h", "pub", "https",
       "https://h/x", true},
  };
  MemFS fs;
  webdav::Config config;
  ResponseRecorder w;
  for (const Case& c : cases) {
    // Each case gets a new request, since Add would otherwise pile up forwarding headers from
    // earlier rows.
    http::Request r;
    r.host = c.host;
    r.remoteAddr = c.peer;
    // nullptr leaves the header out altogether, which is not the same as sending it empty.
    if (c.forwardedHost) r.header.Add("X-Forwarded-Host", c.forwardedHost);
    if (c.forwardedProto) r.header.Add("X-Forwarded-Proto", c.forwardedProto);
    webdav::MethodCall call{config, w, r, {}, {}, {}, c.compat};
    webdav::URLRef ref;
    ASSERT_TRUE(webdav::ParseURLRef(c.ref, &ref)) << c.what;
    EXPECT_EQ(webdav::NamesThisServer(call, ref), c.names) << c.what;
  }
}

TEST(ClientTime, OcMtimeForms) {
  struct Case {
    const char* text;
    // Can mark a refusal because no accepted row is negative. The fraction is carried into the
    // nanoseconds: 1500000000.25 gives 1500000000 seconds and 250000000 nanoseconds.
    // 99999999999999 seconds would be about 10^23 nanoseconds, while an int64_t ends near 9.2 *
    // 10^18.
    int64_t nanos;  // -1: refused
  } cases[] = {
      {"1500000000", 1500000000000000000},
      {"1500000000.25", 1500000000250000000},
      {"0", 0},
      {"1500000000.", -1},
      {"-5", -1},
      {"+5", -1},
      {"1e9", -1},
      {"", -1},
      {"99999999999999", -1},  // past what nanoseconds hold
      {"15 ", -1},
  };
  for (const Case& c : cases) {
    auto t = webdav::ParseOcMtime(c.text);
    EXPECT_EQ(t ? platform::UnixNanos(*t) : -1, c.nanos) << c.text;
  }
}

// Reads the document to its end and ignores the tokens. Next returns false both at the end and on
// an error, so only err tells the two apart.
bool wellFormed(const std::string& doc) {
  xmlx::Reader rd(doc);
  xmlx::Token tok;
  platform::Error err;
  while (rd.Next(&tok, &err)) {
  }
  return !err;
}

// The prefix x is declared on lockinfo, outside the owner element, so the owner's content taken
// alone has an unbound prefix and must come back escaped. D is bound in the answer too, so that
// owner stays markup.
TEST(LockDiscovery, AnOwnerThatNeedsItsRequestsPrefixesIsShownAsText) {
  MemFS fs;
  ASSERT_TRUE(fs.AddFile("/f", "x").ok());
  Harness h(fs);
  webdav::Compat compat;
  h.compat = &compat;
  for (const char* owner : {"<x:who>me</x:who>", "<D:href>mailto:me@example.org</D:href>"}) {
    SCOPED_TRACE(owner);
    const std::string lockinfo =
        std::string(
            "<D:lockinfo xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:lockscope><D:exclusive/>"
            "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>") +
        owner + "</D:owner></D:lockinfo>";
    auto lock = h.Do("LOCK", "/f", lockinfo);
    ASSERT_EQ(lock.status, 200);
    // An empty PROPFIND body asks for all properties, which brings the lock discovery along
    // without naming it.
    auto found = h.Do("PROPFIND", "/f", "", {{"Depth", "0"}});
    EXPECT_TRUE(wellFormed(found.body)) << found.body;
    const std::string shown = std::string(owner).starts_with("<x:")
                                  ? "<D:owner>&lt;x:who&gt;me&lt;/x:who&gt;</D:owner>"
                                  : "<D:owner>" + std::string(owner) + "</D:owner>";
    EXPECT_NE(found.body.find(shown), std::string::npos) << found.body;
    std::string token(lock.sentHeader.Get("Lock-Token"));
    // The lock is exclusive, so it has to go before the next owner can lock the same file. An
    // ASSERT here keeps a lock left behind from confusing the next round.
    ASSERT_EQ(h.Do("UNLOCK", "/f", "", {{"Lock-Token", token}}).status, 204);
  }
}

// Counts the pieces a handler hands over.
class PieceCounter : public ResponseRecorder {
 public:
  // Passes the data on to the recorder, so status and body can be checked as usual next to the
  // count.
  http::Error Write(std::string_view data) override {
    pieces++;
    return ResponseRecorder::Write(data);
  }
  int pieces = 0;
};

TEST(FolderPage, TenThousandEntriesSortedEscapedAndStreamed) {
  MemFS fs;
  ASSERT_TRUE(fs.AddDir("/big").ok());
  ASSERT_TRUE(fs.AddDir("/big/zeta").ok());
  ASSERT_TRUE(fs.AddDir("/big/Alpha").ok());
  // Adds 9998 files, f9999 down to f2. With two more files and the two folders that makes the
  // 10002 entries the page must report.
  for (int i = 9999; i >= 2; i--) ASSERT_TRUE(fs.AddFile("/big/f" + std::to_string(i), "x").ok());
  ASSERT_TRUE(fs.AddFile("/big/B<script>", "12345").ok());
  ASSERT_TRUE(fs.AddFile("/big/a", "").ok());
  Harness h(fs);
  webdav::Compat compat;
  h.compat = &compat;
  PieceCounter rec;
  h.Serve(rec, "GET", "/big/");
  ASSERT_EQ(rec.status, 200);
  EXPECT_EQ(rec.sentHeader.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_GT(rec.pieces, 10) << "the page went out in one piece";
  const std::string& b = rec.body;
  // Collections first, then names without regard to letter case.
  std::vector<std::string> order = {">Alpha/<",          ">zeta/<", ">a<",
                                    ">B&lt;script&gt;<", ">f10<",   ">f9999<"};
  // Each search starts at the previous hit, so finding every text proves the order. The enclosing
  // > and < keep ">a<" from matching inside a longer name. By byte value "B" would sort before
  // "a"; here it must follow.
  size_t at = 0;
  for (const std::string& o : order) {
    size_t found = b.find(o, at);
    ASSERT_NE(found, std::string::npos) << o;
    at = found;
  }
  EXPECT_EQ(b.find("<script>"), std::string::npos);
  // The link needs percent encoding where the visible name needs entities: < becomes %3C and >
  // becomes %3E.
  EXPECT_NE(b.find("href=\"/big/B%3Cscript%3E\""), std::string::npos);
  EXPECT_NE(b.find("10002 entries"), std::string::npos);
  // Has to come before the next request, which would add a second log entry and fail the check for
  // exactly one.
  EXPECT_EQ(h.OnlyLoggedError(), "");
  // Without a Compat the collection has no content.
  h.compat = nullptr;
  // The harness hands out its compat field through a callback, so clearing it changes the answer
  // of the same handler.
  EXPECT_EQ(h.Do("GET", "/big/").status, 405);
}

TEST(Proppatch, AModificationTimeTheFileSystemCannotSetIsRefused) {
  MemFS fs;
  ASSERT_TRUE(fs.AddFile("/f", "x").ok());
  Harness h(fs);
  webdav::Compat compat;
  h.compat = &compat;
  auto r = h.Do("PROPPATCH", "/f",
                "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:getlastmodified>"
                "Fri, 14 Jul 2017 02:40:00 GMT</D:getlastmodified></D:prop></D:set>"
                "</D:propertyupdate>");
  // The request as a whole still gets a multi-status; the refusal stands in the status of the
  // property.
  EXPECT_EQ(r.status, 207);
  // The text runs from the empty property across the end of its prop element to the status, which
  // ties the 403 to this property.
  EXPECT_NE(r.body.find("<D:getlastmodified></D:getlastmodified></D:prop><D:status>HTTP/1.1 403"),
            std::string::npos)
      << r.body;
  // The cause reaches the log even though the outer status is a success.
  EXPECT_EQ(h.OnlyLoggedError(), "set modification time: operation not supported");
}

}  // namespace
