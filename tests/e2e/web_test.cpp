// The web front over the real binary: placeholders, the route table's
// redirects, the page tree in both modes, and HTTP serving as clients see it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Reads a file of the source tree, found through a path compiled in. A file that cannot be opened
// gives an empty string and no error, so a wrong path shows up as a body mismatch in the caller.
std::string SourceFile(const std::string& rel) {
  std::ifstream in(std::string(TOLMFS_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One folder and two servers serve the whole suite, so a test that changes a file others read has
// to put it back.
class WebFront : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    dir_->Write("web/index.html", "<p>dev index</p>\n");
    dir_->Write("web/sub/a b.txt", "hello");
    dir_->Write("web/sub/.hidden", "x");
    dir_->Mkdir("web/sub/inner");
    dir_->Write("mod/m.txt", "m");
    dir_->Mkdir("config");
    // Both servers get the same folder and differ only in the flag. Its index.html differs from
    // the one in the source tree, so a body tells which page was served.
    prod_ = new Server(dir_->path());
    dev_ = new Server(dir_->path(), {"-dev"});
  }
  // The servers go before the folder they were started on.
  static void TearDownTestSuite() {
    delete prod_;
    delete dev_;
    delete dir_;
  }
  // Static because googletest builds a new fixture object for each test, while these must outlive
  // them all.
  static TempDir* dir_;
  static Server* prod_;
  static Server* dev_;
};
TempDir* WebFront::dir_;
Server* WebFront::prod_;
Server* WebFront::dev_;

TEST_F(WebFront, Placeholders) {
  struct Case {
    std::string method, target, body;
  };
  const Case cases[] = {
      {"GET", "/meta", "Meta handler not implemented yet\n"},
      {"POST", "/cache", "Cache handler not implemented yet\n"},
      {"PROPFIND", "/thumb", "Thumb handler not implemented yet\n"},
      {"GET", "/meta?x=1", "Meta handler not implemented yet\n"},
  };
  // All cases share one connection, so a response framed a byte too long or too short would spoil
  // the next one.
  Conn c(prod_->port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    Response r = c.Do(Req(k.method, k.target));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, k.body);
    EXPECT_EQ(r.Get("Content-Length"), std::to_string(k.body.size()));
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.Has("Date"));
    EXPECT_FALSE(r.Has("Server"));
  }
  Response head = c.Do(Req("HEAD", "/meta"), true);
  // HEAD announces the length GET would have: 32 characters and a newline make 33.
  EXPECT_EQ(head.Get("Content-Length"), "33");
  EXPECT_EQ(head.body, "");
  // A request on the same connection after HEAD still lines up.
  EXPECT_EQ(c.Do(Req("GET", "/cache")).body.size(), 34u);
}

TEST_F(WebFront, RouterRedirects) {
  struct Case {
    std::string method, target, location, body;
  };
  // Path cleaning and the added slash come in one hop: "/./disk" goes straight to "/disk/". The
  // query is carried over as it came, but its "&" turns into "&amp;" inside the HTML link.
  const Case cases[] = {
      {"GET", "/disk", "/disk/", "<a href=\"/disk/\">Moved Permanently</a>.\n\n"},
      {"GET", "/disk?x=1", "/disk/?x=1", "<a href=\"/disk/?x=1\">Moved Permanently</a>.\n\n"},
      {"GET", "//meta", "/meta", "<a href=\"/meta\">Moved Permanently</a>.\n\n"},
      {"GET", "/a/../meta", "/meta", "<a href=\"/meta\">Moved Permanently</a>.\n\n"},
      {"GET", "/./disk", "/disk/", "<a href=\"/disk/\">Moved Permanently</a>.\n\n"},
      {"GET", "/x/./y?a=1&b=2", "/x/y?a=1&b=2",
       "<a href=\"/x/y?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
      {"PROPFIND", "/disk", "/disk/", ""},
      // Never to another host: a browser reads "/\evil.com" as //evil.com.
      {"GET", "/./\\evil.com", "/%5Cevil.com",
       "<a href=\"/%5Cevil.com\">Moved Permanently</a>.\n\n"},
      {"GET", "//\\evil.com", "/%5Cevil.com",
       "<a href=\"/%5Cevil.com\">Moved Permanently</a>.\n\n"},
      {"PROPFIND", "/x/../\\evil.com", "/%5Cevil.com", ""},
  };
  Conn c(prod_->port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    Response r = c.Do(Req(k.method, k.target));
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Get("Location"), k.location);
    EXPECT_EQ(r.body, k.body);
    // GET gets a small HTML page with the link; PROPFIND gets the same status and Location with an
    // empty body.
    if (k.method == "GET")
      EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
    else
      EXPECT_EQ(r.Get("Content-Length"), "0");
  }
  Response head = c.Do(Req("HEAD", "/disk"), true);
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(WebFront, EmbeddedPageTree) {
  Conn c(prod_->port());
  Response r = c.Do(Req("GET", "/"));
  EXPECT_EQ(r.status, 200);
  // The production server must answer with the page from the source tree, not with the "dev index"
  // file in its folder.
  EXPECT_EQ(r.body, SourceFile("web/index.html"));
  // This is the size of web/index.html in bytes. Editing that page means changing 230 here and in
  // both Content-Range values below.
  EXPECT_EQ(r.Get("Content-Length"), "230");
  EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.Has("Last-Modified"));

  // Both ends of a byte range are inclusive, so 0-9 is ten bytes, hence substr(0, 10).
  Response range = c.Do(Req("GET", "/", "Range: bytes=0-9\r\n"));
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.Get("Content-Range"), "bytes 0-9/230");
  EXPECT_EQ(range.body, SourceFile("web/index.html").substr(0, 10));

  Response beyond = c.Do(Req("GET", "/", "Range: bytes=500-\r\n"));
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Get("Content-Range"), "bytes */230");

  struct Case {
    std::string target;
    int status;
    std::string location, body;
  };
  // A name ending in index.html is redirected even below a folder that does not exist, and the
  // query stays. "/meta/" and "/metadata" show that the /meta route matches the exact path, not a
  // prefix.
  const Case cases[] = {
      {"/index.html", 301, "./", ""},
      {"/nothing/index.html", 301, "./", ""},
      {"/nothing/index.html?q=1", 301, "./?q=1", ""},
      {"/nothing/", 404, "", "404 page not found\n"},
      {"/meta/", 404, "", "404 page not found\n"},
      {"/metadata", 404, "", "404 page not found\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    Response x = c.Do(Req("GET", k.target));
    EXPECT_EQ(x.status, k.status);
    EXPECT_EQ(x.Get("Location"), k.location);
    EXPECT_EQ(x.body, k.body);
    if (k.status == 404) {
      EXPECT_EQ(x.Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(x.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(WebFront, DevelopmentPageTree) {
  Conn c(dev_->port());
  Response index = c.Do(Req("GET", "/"));
  EXPECT_EQ(index.body, "<p>dev index</p>\n");
  EXPECT_TRUE(index.Has("Last-Modified"));

  Response listing = c.Do(Req("GET", "/sub/"));
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Get("Content-Type"), "text/html; charset=utf-8");
  // With no index.html in the folder a listing is made: hidden names included, sorted, folders
  // with a slash. The link is percent-encoded while its text keeps the space.
  EXPECT_EQ(listing.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"inner/\">inner/</a>\n"
            "</pre>\n");
  Response since =
      c.Do(Req("GET", "/sub/", "If-Modified-Since: " + listing.Get("Last-Modified") + "\r\n"));
  EXPECT_EQ(since.status, 304);

  Response folder = c.Do(Req("GET", "/sub"));
  EXPECT_EQ(folder.status, 301);
  // Relative to "/sub" this resolves to "/sub/".
  EXPECT_EQ(folder.Get("Location"), "sub/");
  Response file = c.Do(Req("GET", "/sub/a%20b.txt/"));
  EXPECT_EQ(file.status, 301);
  // Relative to "/sub/a%20b.txt/" the ".." leads back to "/sub/", so the client ends at the file
  // without the slash.
  EXPECT_EQ(file.Get("Location"), "../a%20b.txt");

  Response text = c.Do(Req("GET", "/sub/a%20b.txt"));
  EXPECT_EQ(text.body, "hello");
  EXPECT_EQ(text.Get("Content-Type"), "text/plain; charset=utf-8");
  // Edits show without a restart.
  dir_->Write("web/sub/a b.txt", "changed");
  EXPECT_EQ(c.Do(Req("GET", "/sub/a%20b.txt")).body, "changed");
  // The folder is shared with the other tests, so the old content returns.
  dir_->Write("web/sub/a b.txt", "hello");
}

TEST_F(WebFront, AsteriskTarget) {
  Conn c(prod_->port());
  Response opt = c.Do("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.Get("Content-Length"), "0");
  // The refusal closes the connection, so this has to be the last request on it.
  Response get = c.Do("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.Get("Connection"), "close");
}

TEST_F(WebFront, RawRefusals) {
  {
    Conn c(prod_->port());
    c.Send("BLAH\r\n\r\n");
    // The whole answer is compared: it carries neither Date nor Content-Length, and its body ends
    // where the connection does.
    EXPECT_EQ(c.ReadToClose(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request");
  }
  {
    Conn c(prod_->port());
    std::string big =
        "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n";
    // Only the first 1,060,000 bytes go out, so the blank line ending the headers never arrives.
    // The refusal has to come from the size alone.
    c.Send(big.substr(0, 1060000));
    EXPECT_EQ(c.ReadToClose(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  }
  {
    Conn c(prod_->port());
    Response r = c.Do(Req("GET", "/meta", "Expect: something\r\n"));
    EXPECT_EQ(r.status, 417);
    EXPECT_TRUE(c.Closed());
  }
}

TEST_F(WebFront, HTTP10ClosesAfterALargeBody) {
  // The file stays in the shared folder afterwards; the only listing compared is that of /sub/.
  dir_->Write("web/big.txt", std::string(5000, 'b'));
  Conn c(dev_->port());
  c.Send("GET /big.txt HTTP/1.0\r\n\r\n");
  // Returns once the server closes, which an HTTP/1.0 request without keep-alive calls for. Such a
  // client does not know chunked coding, so the body has to follow the headers plain.
  std::string all = c.ReadToClose();
  EXPECT_NE(all.find("\r\n\r\n" + std::string(5000, 'b')), std::string::npos);
  EXPECT_EQ(all.find("Transfer-Encoding"), std::string::npos);
}

}  // namespace
}  // namespace e2e
