// The static page server over the embedded tree, a local folder and a
// fault-injecting tree.
// First: see the note in static_support.h.
#include "platform/static/fileserver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "embedded.h"
#include "platform/http/httpdate.h"
#include "platform/static/dirpagetree.h"
#include "platform/static/embeddedpagetree.h"
#include "tests/support/static_support.h"

namespace http {
namespace {

using testing_support::ResponseRecorder;
using testing_support::StaticTempDir;
using testing_support::TestRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status;
  Header header;
  std::string body;
};

// Calls the handler directly, with no server or socket. GET is just the default: tests pass HEAD
// or POST as the last argument.
Reply Get(const Handler& h, const std::string& target, const Headers& headers = {},
          const std::string& method = "GET") {
  TestRequest r(method, target, headers);
  ResponseRecorder w;
  h(w, r);
  return {w.status, w.sentHeader, w.body};
}

// Sub makes the embedded "web" folder the root, so a request for "/" is answered from
// web/index.html.
std::shared_ptr<PageTree> ProgramTree() {
  platform::Error err;
  auto web = NewEmbeddedPageTree(embedded::EmbeddedFiles())->Sub("web", &err);
  EXPECT_TRUE(err.ok()) << err.Text();
  return web;
}

// Looks the page up in the embedded table without going through a page tree, so the expected body
// does not depend on the code under test. The result is empty if the page is absent.
std::string_view IndexPage() {
  for (const embedded::EmbeddedFile& f : embedded::EmbeddedFiles())
    if (f.path == "web/index.html") return f.data;
  return {};
}

// text is given without its final line break, which is added here.
void ExpectPlainError(const Reply& r, int status, std::string_view text) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, std::string(text) + "\n");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
}

TEST(FileServer, EmbeddedFrontPage) {
  Handler h = FileServer(ProgramTree());
  Reply r = Get(h, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  // The page's exact size. Changing web/index.html means changing this number here, in the checks
  // below and in the Content-Range values of EmbeddedRanges.
  EXPECT_EQ(r.header.Get("Content-Length"), "230");
  EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.header.Has("Last-Modified"));
  EXPECT_EQ(r.body, IndexPage());
  EXPECT_EQ(r.body.size(), 230u);

  // No date condition applies to a page without a modification time.
  Reply cond = Get(h, "/", {{"If-Modified-Since", "Sun, 01 Jan 2090 00:00:00 GMT"}});
  EXPECT_EQ(cond.status, 200);

  Reply head = Get(h, "/", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "230");
  EXPECT_EQ(head.body, "");
}

TEST(FileServer, EmbeddedRanges) {
  Handler h = FileServer(ProgramTree());
  Reply first = Get(h, "/", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.header.Get("Content-Range"), "bytes 0-9/230");
  EXPECT_EQ(first.body, IndexPage().substr(0, 10));

  Reply past = Get(h, "/", {{"Range", "bytes=500-"}});
  ExpectPlainError(past, 416, "invalid range: failed to overlap");
  EXPECT_EQ(past.header.Get("Content-Range"), "bytes */230");
}

struct RedirectCase {
  std::string target;
  int status;
  // Relative to the requested path, as the client resolves it: "sub/" asked from /sub leads to
  // /sub/, and "../a.txt" asked from /sub/a.txt/ leads to /sub/a.txt.
  std::string location;  // for 301
};

TEST(FileServer, RedirectsAndMissingNames) {
  StaticTempDir dir;
  dir.Write("sub/a.txt", "a");
  dir.Write("a b.txt", "ab");
  dir.Mkdir("x:y");
  Handler h = FileServer(NewDirPageTree(dir.path()));
  const RedirectCase cases[] = {
      {"/index.html", 301, "./"},
      {"/index.html?x=1", 301, "./?x=1"},
      {"/nothing/index.html", 301, "./"},
      {"/nothing/", 404, ""},
      {"/sub", 301, "sub/"},
      {"/sub?q=2&r", 301, "sub/?q=2&r"},
      {"/sub/a.txt/", 301, "../a.txt"},
      {"/sub/a.txt/?v=1", 301, "../a.txt?v=1"},
      // Names are written as URL paths: a space escaped, a colon kept off the scheme.
      {"/a%20b.txt/", 301, "../a%20b.txt"},
      {"/x:y", 301, "./x:y/"},
      {"/sub/a.txt/more", 404, ""},
      {"/missing", 404, ""},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Get(h, c.target);
    if (c.status == 404) {
      ExpectPlainError(r, 404, "404 page not found");
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header.Get("Location"), c.location);
    EXPECT_FALSE(r.header.Has("Content-Type"));
    EXPECT_EQ(r.body, "");
  }
}

// Entries come sorted by name, hidden ones included, and a link to a folder gets a slash like a
// folder. Each name is written twice with different escaping: as a URL path in href and as HTML in
// the text, so the quote in it's<1>.txt becomes %27 in one and &#39; in the other.
TEST(FileServer, FolderListing) {
  StaticTempDir dir;
  dir.Write("site/.hidden", "");
  dir.Write("site/a b.txt", "");
  dir.Write("site/c:d", "");
  dir.Write("site/it's<1>.txt", "");
  dir.Write("site/x&y.html", "");
  dir.Write("site/sub/inner", "");
  ASSERT_EQ(symlink("sub", (dir.path() + "/site/link").c_str()), 0);
  Handler h = FileServer(std::make_shared<DirPageTree>(dir.path()));

  Reply r = Get(h, "/site/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"it%27s%3C1%3E.txt\">it&#39;s&lt;1&gt;.txt</a>\n"
            "<a href=\"link/\">link/</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"x&y.html\">x&amp;y.html</a>\n"
            "</pre>\n");

  // The folder's own time drives Last-Modified and If-Modified-Since.
  struct stat st;
  // Creating an entry changes the folder's own time, so it is read after the last file and link
  // are in place.
  ASSERT_EQ(stat((dir.path() + "/site").c_str(), &st), 0);
  platform::Time mod = platform::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  EXPECT_EQ(r.header.Get("Last-Modified"), FormatHTTPDate(mod));
  // The header drops fractions of a second, and a time in the same second counts as unchanged,
  // hence 304 for mod itself. Two seconds earlier is older by any rounding, hence 200.
  const std::pair<platform::Time, int> since[] = {
      {mod, 304}, {mod + std::chrono::hours(1), 304}, {mod - std::chrono::seconds(2), 200}};
  for (const auto& [t, status] : since) {
    Reply c = Get(h, "/site/", {{"If-Modified-Since", FormatHTTPDate(t)}});
    EXPECT_EQ(c.status, status);
  }
  EXPECT_EQ(Get(h, "/site/", {{"If-Modified-Since", FormatHTTPDate(mod)}}, "POST").status, 200);
}

TEST(FileServer, IndexPageStandsInForItsFolder) {
  StaticTempDir dir;
  dir.Write("docs/index.html", "<p>docs</p>");
  dir.Mkdir("odd/index.html");  // a folder named like the index is no index
  Handler h = FileServer(std::make_shared<DirPageTree>(dir.path()));

  Reply r = Get(h, "/docs/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>docs</p>");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(r.header.Has("Last-Modified"));

  Reply odd = Get(h, "/odd/");
  EXPECT_EQ(odd.status, 200);
  // The server passes over the folder named index.html and lists /odd/ instead, where that folder
  // appears as an ordinary entry.
  EXPECT_NE(odd.body.find("<a href=\"index.html/\">index.html/</a>\n"), std::string::npos);
}

TEST(FileServer, LocalFilesCarryTheirTime) {
  StaticTempDir dir;
  std::string file = dir.Write("notes", "plain words");
  Handler h = FileServer(std::make_shared<DirPageTree>(dir.path()));
  Reply r = Get(h, "/notes");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "plain words");
  // "notes" has no extension, so this type comes from the content.
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  std::string lm(r.header.Get("Last-Modified"));
  ASSERT_FALSE(lm.empty());
  // Sending back the server's own date must give 304, although the file's real time may have a
  // fraction that the header lost.
  Reply again = Get(h, "/notes", {{"If-Modified-Since", lm}});
  EXPECT_EQ(again.status, 304);
  EXPECT_FALSE(again.header.Has("Content-Length"));
  // The file server gives this file no tag, so a named tag in If-Match cannot match. The star on
  // the next line matches because the file exists.
  EXPECT_EQ(Get(h, "/notes", {{"If-Match", "\"anything\""}}).status, 412);
  EXPECT_EQ(Get(h, "/notes", {{"If-None-Match", "*"}}, "POST").status, 412);
}

// A slash after a file's name normally redirects to the file. The root has no name to redirect to,
// so the request fails with 500.
TEST(FileServer, RootThatIsAFile) {
  StaticTempDir dir;
  std::string file = dir.Write("page.html", "<p>x</p>");
  Handler h = FileServer(std::make_shared<DirPageTree>(file));
  ExpectPlainError(Get(h, "/"), 500, "http: attempting to traverse a non-directory");
}

// Passed on as a C string, the decoded name would end at the NUL and open the existing file "a".
// The request must be refused and not answered with that file.
TEST(FileServer, NulInANameIs500) {
  StaticTempDir dir;
  dir.Write("a", "a");
  Handler h = FileServer(std::make_shared<DirPageTree>(dir.path()));
  ExpectPlainError(Get(h, "/a%00b"), 500, "500 Internal Server Error");
}

// A tree whose failures are chosen by the test.
class FaultyTree : public PageTree {
 public:
  // A default Error means success, so a test sets just the step that is to fail.
  platform::Error openErr, statErr, readdirErr;

  std::unique_ptr<PageFile> Open(std::string_view, platform::Error* err) override {
    if (openErr) {
      *err = openErr;
      return nullptr;
    }
    return std::make_unique<Dir>(*this);
  }

 private:
  class Dir : public PageFile {
   public:
    explicit Dir(FaultyTree& t) : t_(t) {}
    std::size_t Read(std::span<char>, platform::Error*) override { return 0; }
    int64_t Seek(int64_t, int, platform::Error*) override { return 0; }
    PageInfo Stat(platform::Error* err) override {
      *err = t_.statErr;
      // Every name opens as a folder without a time, index.html included, so a request for a
      // folder finds no index page and goes on to Readdir.
      return PageInfo{"d", 0, true, platform::kNoTime};
    }
    std::vector<PageInfo> Readdir(platform::Error* err) override {
      *err = t_.readdirErr;
      return {};
    }

   private:
    // A reference, so the tree must outlive its open files. Errors are read from it at the time of
    // the call.
    FaultyTree& t_;
  };
};

// Missing gives 404, both permission errors give 403 and the other failures give 500, whether Open
// or Stat reports them. The body is a fixed text, so paths and system messages do not reach the
// client.
TEST(FileServer, FailuresMapToStatuses) {
  using platform::Error;
  struct FaultCase {
    Error open, stat;
    int status;
    std::string_view text;
  };
  const FaultCase cases[] = {
      {Error::FromErrno("open", "/x", ENOENT), {}, 404, "404 page not found"},
      // A page tree reports a name below a file as missing (it gives the
      // kind itself; the number alone carries none).
      {Error::FromErrno("open", "/x", ENOTDIR, platform::kNotExist), {}, 404, "404 page not found"},
      {Error::FromErrno("open", "/x", EACCES), {}, 403, "403 Forbidden"},
      {Error::FromErrno("open", "/x", EPERM), {}, 403, "403 Forbidden"},
      {Error::FromErrno("open", "/x", EIO), {}, 500, "500 Internal Server Error"},
      {Error::New("open: invalid character", platform::kInvalid),
       {},
       500,
       "500 Internal Server Error"},
      {{}, Error::FromErrno("stat", "/x", EACCES), 403, "403 Forbidden"},
      {{}, Error::FromErrno("stat", "/x", EIO), 500, "500 Internal Server Error"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto tree = std::make_shared<FaultyTree>();
    tree->openErr = c.open;
    tree->statErr = c.stat;
    ExpectPlainError(Get(FileServer(tree), "/x"), c.status, c.text);
  }
}

TEST(FileServer, UnreadableFolderIsLoggedAnd500) {
  auto tree = std::make_shared<FaultyTree>();
  tree->readdirErr = platform::Error::FromErrno("readdir", "/d", EIO);
  Handler h = FileServer(tree);
  ::testing::internal::CaptureStderr();
  // The slash is needed: without it a folder is answered with a redirect and not read.
  Reply r = Get(h, "/d/");
  std::string log = ::testing::internal::GetCapturedStderr();
  ExpectPlainError(r, 500, "Error reading directory");
  // The cause goes to the log, while the client sees just the general text checked above.
  EXPECT_NE(log.find("http: error reading directory: readdir /d: input/output error\n"),
            std::string::npos)
      << log;
}

// A colon needs the "./" only in the first segment, where it could end a scheme; in "dir/x:y" the
// slash comes first. Bytes outside ASCII are escaped one by one, so the two bytes c3 a9 become
// %C3%A9.
TEST(FileServer, UrlPathAndHtmlEscaping) {
  const std::pair<std::string_view, std::string_view> paths[] = {
      {"plain-_.~$&+,/:;=@", "plain-_.~$&+,/:;=@"},
      {"a:b/c", "./a:b/c"},
      {"dir/x:y", "dir/x:y"},
      {"a b%?#\"<>\x7f\xc3\xa9", "a%20b%25%3F%23%22%3C%3E%7F%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : paths) EXPECT_EQ(RelativeURLPath(in), out) << in;
  EXPECT_EQ(HTMLEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
}

}  // namespace
}  // namespace http
