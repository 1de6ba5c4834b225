// PROPFIND over the in-memory file system: documents, groups, depth, walk
// and the answers for resources that cannot be read.
#include <gtest/gtest.h>

#include "tests/mod/webdav/harness.h"
#include "tests/support/faultfs.h"
#include "tests/support/memfs.h"

namespace {

using testing_support::FaultFS;
using webdav_test::Harness;
using webdav_test::kNewYear;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Expected text is compared byte for byte, not parsed as XML, so a change of spacing, prefix,
// attribute order or namespace placement in the answer breaks the exact-match tests. These pieces
// are joined in document order around the parts that differ from resource to resource.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\">";
// The lockentry element declares the D prefix again although the root already did. The repetition
// is part of the expected bytes, and the collection element below repeats it in the same way.
constexpr std::string_view kLock =
    "<D:supportedlock><D:lockentry xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype></D:lockentry></D:supportedlock>";
// Everything SetUp creates has the time kNewYear, so one date fits both the folders and the files
// in the exact documents.
constexpr std::string_view kDate =
    "<D:getlastmodified>Mon, 01 Jan 2024 00:00:00 GMT</D:getlastmodified>";
constexpr std::string_view kOK = "<D:status>HTTP/1.1 200 OK</D:status>";
constexpr std::string_view kMissing = "<D:status>HTTP/1.1 404 Not Found</D:status>";

// The inner text goes in unescaped, so a caller writes its own entities, as the prop group test
// does with urn:z&amp;.
std::string propfindBody(std::string_view inner) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\">" +
         std::string(inner) + "</D:propfind>";
}

// The hrefs of the document's responses, in order.
std::vector<std::string> hrefs(const std::string& body) {
  std::vector<std::string> out;
  // The search resumes one character after the last hit, which is enough because the tag cannot
  // overlap itself.
  for (size_t at = body.find("<D:href>"); at != std::string::npos;
       at = body.find("<D:href>", at + 1)) {
    // 8 is the length of the opening tag <D:href>.
    size_t begin = at + 8;
    // The text is taken as written, still percent- and XML-escaped. If the closing tag were
    // missing, find would give npos and substr would cut the huge count down to the rest of the
    // body.
    out.push_back(body.substr(begin, body.find("</D:href>", begin) - begin));
  }
  return out;
}

// The D:response element whose href is href; "" when there is none.
std::string responseOf(const std::string& body, std::string_view href) {
  // Matching the whole element keeps /disk/test/ from also matching /disk/test/ten.txt. The caller
  // passes the href in its escaped form, with the trailing slash for a folder.
  size_t at = body.find("<D:href>" + std::string(href) + "</D:href>");
  if (at == std::string::npos) return "";
  // The href lies inside its response, so the start is the nearest opening tag before it and the
  // end is the first closing tag after it.
  size_t begin = body.rfind("<D:response>", at);
  size_t end = body.find("</D:response>", at);
  // 13 is the length of </D:response>, so the closing tag is included in the result.
  return body.substr(begin, end + 13 - begin);
}

// Requests go through h to faults and on to mem, so a test can add entries to mem or make one
// operation fail without touching the handler. Members are constructed in declaration order: mem
// has to stay before faults, and faults before h.
class Propfind : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mem.AddDir("/disk", kNewYear));
    ASSERT_FALSE(mem.AddDir("/disk/test", kNewYear));
    // The expected listings follow the order of creation, not the alphabet: ten.txt is made before
    // sub and is listed before it. Reordering these calls would change the expected hrefs in many
    // tests.
    ASSERT_FALSE(mem.AddFile("/disk/test/ten.txt", "0123456789", kNewYear));
    ASSERT_FALSE(mem.AddDir("/disk/test/sub", kNewYear));
    ASSERT_FALSE(mem.AddFile("/disk/test/sub/deep.txt", "deep", kNewYear));
  }
  testing_support::MemFS mem;
  FaultFS faults{mem};
  Harness h{faults};
};

TEST_F(Propfind, DepthZeroOnACollectionIsThisExactDocument) {
  // The request path has no trailing slash but the answer's href has one, because the target is a
  // folder. The empty body asks for all properties.
  auto rec = h.Do("PROPFIND", "/disk/test", "", {{"Depth", "0"}});
  EXPECT_EQ(rec.status, 207);
  EXPECT_EQ(rec.sentHeader.Get("Content-Type"), "text/xml; charset=utf-8");
  // A folder has four properties here. Length, content type and entity tag are absent altogether,
  // not present with empty values.
  EXPECT_EQ(rec.body, std::string(kHead) +
                          "<D:response><D:href>/disk/test/</D:href><D:propstat><D:prop>"
                          "<D:resourcetype><D:collection xmlns:D=\"DAV:\"/></D:resourcetype>"
                          "<D:displayname>test</D:displayname>" +
                          std::string(kDate) + std::string(kLock) + "</D:prop>" + std::string(kOK) +
                          "</D:propstat></D:response></D:multistatus>");
  EXPECT_EQ(h.OnlyLoggedError(), "");
}

TEST_F(Propfind, AllpropOnAFileListsItsSevenProperties) {
  // The reverse of the folder case: the slash after a file's name is accepted in the request and
  // dropped from the href.
  auto rec = h.Do("PROPFIND", "/disk/test/ten.txt/", "", {{"Depth", "0"}});
  EXPECT_EQ(rec.status, 207);
  // The entity tag is the modification time in hex followed by the size in hex: 17a6101701650000
  // and then a for the 10 bytes of the file.
  EXPECT_EQ(rec.body, std::string(kHead) +
                          "<D:response><D:href>/disk/test/ten.txt</D:href><D:propstat><D:prop>"
                          "<D:resourcetype></D:resourcetype><D:displayname>ten.txt</D:displayname>"
                          "<D:getcontentlength>10</D:getcontentlength>" +
                          std::string(kDate) +
                          "<D:getcontenttype>text/plain; charset=utf-8</D:getcontenttype>"
                          "<D:getetag>\"17a6101701650000a\"</D:getetag>" +
                          std::string(kLock) + "</D:prop>" + std::string(kOK) +
                          "</D:propstat></D:response></D:multistatus>");
}

// A request without a Depth header walks as far as infinity does: the last two cases expect the
// same four hrefs. Depth 1 stops at sub itself and leaves out deep.txt.
TEST_F(Propfind, DepthDecidesHowFarTheWalkGoes) {
  struct Case {
    Headers headers;
    std::vector<std::string> hrefs;
  } cases[] = {
      {{{"Depth", "0"}}, {"/disk/test/"}},
      {{{"Depth", "1"}}, {"/disk/test/", "/disk/test/ten.txt", "/disk/test/sub/"}},
      {{{"Depth", "infinity"}},
       {"/disk/test/", "/disk/test/ten.txt", "/disk/test/sub/", "/disk/test/sub/deep.txt"}},
      {{}, {"/disk/test/", "/disk/test/ten.txt", "/disk/test/sub/", "/disk/test/sub/deep.txt"}},
  };
  for (const Case& c : cases) {
    // A new harness for each case keeps its log apart, so the check for an empty log speaks for
    // this request alone.
    Harness fresh(faults);
    // The doubled slash and the dot segment are cleaned away before the hrefs are made, so the
    // answer still says /disk/test/.
    auto rec = fresh.Do("PROPFIND", "/disk//test/./", "", c.headers);
    EXPECT_EQ(rec.status, 207);
    // The label reads headers[0], so the case without headers has to be caught first.
    EXPECT_EQ(hrefs(rec.body), c.hrefs) << (c.headers.empty() ? "none" : c.headers[0].second);
    EXPECT_EQ(fresh.OnlyLoggedError(), "");
  }
}

TEST_F(Propfind, BadDepthIsRefusedButOnlyForAnExistingTarget) {
  // The value is matched exactly: a capital letter or a trailing space is enough for a refusal. An
  // empty value is refused too, unlike a header that is not sent, which means infinity.
  for (const char* depth : {"Infinity", "2", "", "1 ", "-1"}) {
    Harness fresh(faults);
    auto rec = fresh.Do("PROPFIND", "/disk/test", "", {{"Depth", depth}});
    EXPECT_EQ(rec.status, 400) << depth;
    EXPECT_EQ(rec.body, "Bad Request") << depth;
    EXPECT_EQ(fresh.OnlyLoggedError(), "webdav: invalid depth") << depth;
  }
  // The lookup comes first: a missing target is 404 whatever the header and body.
  auto rec = h.Do("PROPFIND", "/disk/nope/", "<bad", {{"Depth", "2"}});
  EXPECT_EQ(rec.status, 404);
  EXPECT_EQ(h.OnlyLoggedError(), "file does not exist");
}

TEST_F(Propfind, LookupFailureOtherThanNotFoundIs405) {
  // The fault sits on /disk/test while its error names /srv/test, so the log line shows that the
  // error's own text is passed on unchanged.
  faults.Fail(FaultFS::Op::Stat, "/disk/test", FaultFS::IOError("stat", "/srv/test"));
  auto rec = h.Do("PROPFIND", "/disk/test", "");
  EXPECT_EQ(rec.status, 405);
  EXPECT_EQ(h.OnlyLoggedError(), "stat /srv/test: input/output error");
}

TEST_F(Propfind, BodyRefusalsAre400WithTheReason) {
  // A single space is not an empty body. An empty one means all properties, while this one is
  // parsed and refused.
  auto rec = h.Do("PROPFIND", "/disk/test", " ", {{"Depth", "0"}});
  EXPECT_EQ(rec.status, 400);
  EXPECT_EQ(h.OnlyLoggedError(), "webdav: invalid propfind");
  Harness fresh(faults);
  // An empty prop element is well-formed XML but names nothing to look up, so it has a reason of
  // its own in the log.
  rec = fresh.Do("PROPFIND", "/disk/test", propfindBody("<D:prop/>"), {{"Depth", "0"}});
  EXPECT_EQ(rec.status, 400);
  EXPECT_EQ(fresh.OnlyLoggedError(), "prop must not be empty");
}

// Six names are asked for and split into a found and a missing group, each keeping the relative
// order of the request. displayname and resourcetype are found; getcontentlength, getetag, color
// and plain are not, because a folder has no length or tag.
TEST_F(Propfind, PropGroupsKeepTheRequestOrder) {
  auto rec = h.Do("PROPFIND", "/disk/test/",
                  propfindBody("<D:prop><D:getcontentlength/><D:getetag/><D:displayname/><Z:color "
                               "xmlns:Z=\"urn:z&amp;\"/>"
                               "<plain xmlns=\"\"/><D:resourcetype/></D:prop>"),
                  {{"Depth", "0"}});
  EXPECT_EQ(rec.status, 207);
  // Names outside DAV: lose the client's prefix: Z:color comes back as color with a default
  // namespace, whose ampersand is escaped again. An element without a namespace comes back without
  // xmlns.
  EXPECT_EQ(responseOf(rec.body, "/disk/test/"),
            "<D:response><D:href>/disk/test/</D:href>"
            "<D:propstat><D:prop><D:displayname>test</D:displayname>"
            "<D:resourcetype><D:collection xmlns:D=\"DAV:\"/></D:resourcetype></D:prop>" +
                std::string(kOK) +
                "</D:propstat>"
                "<D:propstat><D:prop><D:getcontentlength></D:getcontentlength>"
                "<D:getetag></D:getetag><color xmlns=\"urn:z&amp;\"></color><plain></plain>"
                "</D:prop>" +
                std::string(kMissing) + "</D:propstat></D:response>");
}

TEST_F(Propfind, NeverValuedNamesAreInTheMissingGroup) {
  auto rec =
      h.Do("PROPFIND", "/disk/test/ten.txt",
           propfindBody("<D:prop><D:lockdiscovery/><D:creationdate/></D:prop>"), {{"Depth", "0"}});
  // With nothing found there is no 200 group at all, not an empty one: the 404 group follows the
  // href directly.
  EXPECT_EQ(responseOf(rec.body, "/disk/test/ten.txt"),
            "<D:response><D:href>/disk/test/ten.txt</D:href><D:propstat><D:prop>"
            "<D:lockdiscovery></D:lockdiscovery><D:creationdate></D:creationdate></D:prop>" +
                std::string(kMissing) + "</D:propstat></D:response>");
}

// The elements are empty although the properties have values, and the status is still 200. The
// names match those allprop gives: four for a folder, seven for a file.
TEST_F(Propfind, PropnameListsNamesWithoutValues) {
  auto rec = h.Do("PROPFIND", "/disk/test/", propfindBody("<D:propname/>"), {{"Depth", "1"}});
  EXPECT_EQ(responseOf(rec.body, "/disk/test/sub/"),
            "<D:response><D:href>/disk/test/sub/</D:href><D:propstat><D:prop>"
            "<D:resourcetype></D:resourcetype><D:displayname></D:displayname>"
            "<D:getlastmodified></D:getlastmodified><D:supportedlock></D:supportedlock></D:prop>" +
                std::string(kOK) + "</D:propstat></D:response>");
  EXPECT_EQ(responseOf(rec.body, "/disk/test/ten.txt"),
            "<D:response><D:href>/disk/test/ten.txt</D:href><D:propstat><D:prop>"
            "<D:resourcetype></D:resourcetype><D:displayname></D:displayname>"
            "<D:getcontentlength></D:getcontentlength><D:getlastmodified></D:getlastmodified>"
            "<D:getcontenttype></D:getcontenttype><D:getetag></D:getetag>"
            "<D:supportedlock></D:supportedlock></D:prop>" +
                std::string(kOK) + "</D:propstat></D:response>");
}

TEST_F(Propfind, AllpropIncludeAddsOnlyWhatIsNotListed) {
  // getetag tells the two kinds of resource apart. A file already lists it under allprop, so
  // including it adds nothing; a folder has none, so it lands in the missing group. lockdiscovery
  // is missing for both.
  const std::string body =
      propfindBody("<D:allprop/><D:include><D:getetag/><D:lockdiscovery/></D:include>");
  auto rec = h.Do("PROPFIND", "/disk/test/", body, {{"Depth", "1"}});
  const std::string dir = responseOf(rec.body, "/disk/test/");
  EXPECT_NE(dir.find("<D:propstat><D:prop><D:getetag></D:getetag><D:lockdiscovery>"
                     "</D:lockdiscovery></D:prop>" +
                     std::string(kMissing)),
            std::string::npos)
      << dir;
  const std::string file = responseOf(rec.body, "/disk/test/ten.txt");
  // First and last occurrence being the same means the tag is not repeated. That would also hold
  // if it were absent, which the next check rules out.
  EXPECT_EQ(file.find("<D:getetag>"), file.rfind("<D:getetag>")) << file;
  EXPECT_NE(file.find("<D:getetag>\"17a6101701650000a\"</D:getetag>"), std::string::npos) << file;
  EXPECT_NE(file.find("<D:propstat><D:prop><D:lockdiscovery></D:lockdiscovery></D:prop>" +
                      std::string(kMissing)),
            std::string::npos)
      << file;
}

// The same name is escaped twice in different ways. The href percent-encodes bytes and then
// escapes the ampersand for XML; the displayname keeps readable characters and uses entities.
TEST_F(Propfind, NamesAreEscapedInHrefAndDisplayname) {
  ASSERT_FALSE(mem.AddFile("/disk/test/a b&c.txt", "x"));
  // The lone byte E9 is not valid UTF-8. The href can carry it as %E9, but XML text cannot, so the
  // displayname shows the replacement character U+FFFD (EF BF BD).
  ASSERT_FALSE(mem.AddFile("/disk/test/caf\xe9", "x"));
  ASSERT_FALSE(mem.AddFile("/disk/test/q<\"'>.txt", "x"));
  auto rec = h.Do("PROPFIND", "/disk/test/", propfindBody("<D:prop><D:displayname/></D:prop>"),
                  {{"Depth", "1"}});
  struct Case {
    const char* href;
    const char* displayname;
  } cases[] = {
      {"/disk/test/a%20b&amp;c.txt", "a b&amp;c.txt"},
      {"/disk/test/caf%E9", "caf\xef\xbf\xbd"},
      {"/disk/test/q%3C%22%27%3E.txt", "q&lt;&#34;&#39;&gt;.txt"},
  };
  for (const Case& c : cases) {
    // responseOf gives an empty string for an unknown href, so a wrong href fails here just as a
    // wrong displayname does.
    EXPECT_NE(responseOf(rec.body, c.href)
                  .find("<D:displayname>" + std::string(c.displayname) + "</D:displayname>"),
              std::string::npos)
        << c.href << "\n"
        << rec.body;
  }
}

// page.html holds PDF data and is still text/html, so a known extension wins over the content. The
// names without extension are judged by their data, and an empty file counts as plain text.
TEST_F(Propfind, ContentTypeByExtensionElseBySniffing) {
  struct Case {
    const char* name;
    const char* data;
    const char* type;
  } cases[] = {
      {"hello", "hello", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"doc", "%PDF-1.4 rest", "application/pdf"},
      {"page.html", "%PDF-1.4 rest", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/disk/test/") + c.name;
    ASSERT_FALSE(mem.AddFile(path, c.data));
    Harness fresh(faults);
    auto rec = fresh.Do("PROPFIND", path, propfindBody("<D:prop><D:getcontenttype/></D:prop>"),
                        {{"Depth", "0"}});
    EXPECT_NE(rec.body.find("<D:getcontenttype>" + std::string(c.type) + "</D:getcontenttype>"),
              std::string::npos)
        << c.name << "\n"
        << rec.body;
  }
}

// Each case makes one operation fail on one path and lists the hrefs that remain. The status stays
// 207 and nothing is logged, in contrast to a failure on the target itself.
TEST_F(Propfind, UnreadableEntriesAreLeftOutOfAListing) {
  using Op = FaultFS::Op;
  struct Case {
    Op op;
    const char* path;
    platform::Error err;
    std::vector<std::string> hrefs;
  } cases[] = {
      {Op::OpenFile,
       "/disk/test/ten.txt",
       FaultFS::Denied("open", "/srv/ten.txt"),
       {"/disk/test/", "/disk/test/sub/", "/disk/test/sub/deep.txt", "/disk/test/sub/blob"}},
      {Op::Stat,
       "/disk/test/ten.txt",
       platform::Error::FromErrno("stat", "/srv/ten.txt", ENOENT),
       {"/disk/test/", "/disk/test/sub/", "/disk/test/sub/deep.txt", "/disk/test/sub/blob"}},
      // Sniffing the type of a file without extension reads it.
      {Op::Read,
       "/disk/test/sub/blob",
       FaultFS::IOError("read", "/srv/sub/blob"),
       {"/disk/test/", "/disk/test/ten.txt", "/disk/test/sub/", "/disk/test/sub/deep.txt"}},
      // The sniffed file is not rewound (a pipe cannot be), so a failing
      // seek takes nothing away.
      {Op::Seek,
       "/disk/test/sub/blob",
       FaultFS::IOError("seek", "/srv/sub/blob"),
       {"/disk/test/", "/disk/test/ten.txt", "/disk/test/sub/", "/disk/test/sub/deep.txt",
        "/disk/test/sub/blob"}},
      // A folder whose listing fails stays, without children.
      {Op::Readdir,
       "/disk/test/sub",
       FaultFS::Denied("readdirent", "/srv/sub"),
       {"/disk/test/", "/disk/test/ten.txt", "/disk/test/sub/"}},
      // A folder that cannot be examined is left out with its whole subtree.
      {Op::FileStat,
       "/disk/test/sub",
       platform::Error::Of(platform::kPermission),
       {"/disk/test/", "/disk/test/ten.txt"}},
  };
  // blob has no extension, so finding its type needs a read. It is created after deep.txt and
  // therefore comes last in the listings.
  ASSERT_FALSE(mem.AddFile("/disk/test/sub/blob", "x"));
  for (Case& c : cases) {
    // A FaultFS of its own for each case keeps earlier faults from adding up, while the tree in
    // mem is shared.
    testing_support::FaultFS fs(mem);
    fs.Fail(c.op, c.path, c.err);
    Harness fresh(fs);
    auto rec = fresh.Do("PROPFIND", "/disk/test/", "", {});
    EXPECT_EQ(rec.status, 207) << c.err.Text();
    EXPECT_EQ(hrefs(rec.body), c.hrefs) << c.err.Text();
    // Leaving an entry out must not cut the document short.
    EXPECT_TRUE(rec.body.ends_with("</D:multistatus>"));
    EXPECT_EQ(fresh.OnlyLoggedError(), "") << c.err.Text();
  }
}

// up leads to an ancestor and self to its own parent folder, so following either would never end.
// The request has no Depth header and therefore walks to infinity, which makes the stop at the
// links visible.
TEST_F(Propfind, AFolderLinkedIntoItselfIsReportedOnceWithoutChildren) {
  ASSERT_FALSE(mem.Link("/disk/test/sub/up", "/disk/test"));
  ASSERT_FALSE(mem.Link("/disk/test/sub/self", "/disk/test/sub"));
  auto rec = h.Do("PROPFIND", "/disk/test", propfindBody("<D:propname/>"));
  EXPECT_EQ(rec.status, 207);
  // Both links carry the trailing slash of a folder, and no href continues below them.
  EXPECT_EQ(hrefs(rec.body),
            (std::vector<std::string>{"/disk/test/", "/disk/test/ten.txt", "/disk/test/sub/",
                                      "/disk/test/sub/deep.txt", "/disk/test/sub/up/",
                                      "/disk/test/sub/self/"}));
  EXPECT_EQ(h.OnlyLoggedError(), "");
}

// A failing target has no entry to leave out, and no part of the document has gone out yet, so a
// real status can still be sent. It follows the kind of error: permission gives 403, not found
// 404, others 500. Unlike entries skipped in a listing, these errors are logged.
TEST_F(Propfind, AnUnreadableTargetGetsAPlainAnswer) {
  using Op = FaultFS::Op;
  struct Case {
    Op op;
    platform::Error err;
    int status;
    const char* body;
  } cases[] = {
      {Op::OpenFile, FaultFS::Denied("open", "/srv/ten.txt"), 403, "Forbidden"},
      {Op::OpenFile, platform::Error::FromErrno("open", "/srv/ten.txt", ENOENT), 404, "Not Found"},
      {Op::OpenFile, FaultFS::IOError("open", "/srv/ten.txt"), 500, "Internal Server Error"},
      {Op::FileStat, FaultFS::Denied("stat", "/srv/ten.txt"), 403, "Forbidden"},
      // Not a path error: the walk stops before anything was written.
      {Op::FileStat, platform::Error::New("device gone"), 500, "Internal Server Error"},
  };
  for (const Case& c : cases) {
    testing_support::FaultFS fs(mem);
    fs.Fail(c.op, "/disk/test/ten.txt", c.err);
    Harness fresh(fs);
    auto rec = fresh.Do("PROPFIND", "/disk/test/ten.txt", "", {{"Depth", "0"}});
    EXPECT_EQ(rec.status, c.status) << c.err.Text();
    EXPECT_EQ(rec.body, c.body) << c.err.Text();
    EXPECT_EQ(fresh.OnlyLoggedError(), c.err.Text());
  }
}

TEST_F(Propfind, AWalkStoppedMidDocumentEndsTheDocumentAndLogs) {
  // This error has neither a kind nor a path, unlike the ENOENT from Stat that merely drops an
  // entry from a listing, so it ends the walk.
  faults.Fail(FaultFS::Op::Stat, "/disk/test/sub", platform::Error::New("device gone"));
  auto rec = h.Do("PROPFIND", "/disk/test", "");
  // The responses for test and ten.txt were made before the fault, so the status remains 207 and
  // the log is where the failure shows.
  EXPECT_EQ(rec.status, 207);
  EXPECT_EQ(hrefs(rec.body), (std::vector<std::string>{"/disk/test/", "/disk/test/ten.txt"}));
  EXPECT_TRUE(rec.body.ends_with("</D:response></D:multistatus>")) << rec.body;
  EXPECT_EQ(h.OnlyLoggedError(), "device gone");
}

// The same bodies again and again, more of them than a thread remembers:
// each answer is the one its own body asks for, every time.
TEST_F(Propfind, RepeatedBodiesAreAnsweredAsTheFirstTime) {
  // Neighbouring bodies are chosen to be easy to confuse: getetag and gettags have the same
  // length, and others share names but differ in order or in the surrounding element. The refused
  // body checks that a refusal repeats as well.
  const std::vector<std::string> bodies = {
      propfindBody("<D:allprop/>"),
      propfindBody("<D:propname/>"),
      propfindBody("<D:prop><D:displayname/></D:prop>"),
      propfindBody("<D:prop><D:getetag/></D:prop>"),
      propfindBody("<D:prop><D:gettags/></D:prop>"),  // as long as the one before
      propfindBody("<D:prop><D:getetag/><D:displayname/></D:prop>"),
      propfindBody("<D:allprop/><D:include><D:getetag/></D:include>"),
      propfindBody("<D:prop><D:displayname>x</D:displayname></D:prop>"),  // refused
  };
  std::vector<std::pair<int, std::string>> first;
  for (const std::string& b : bodies) {
    // One harness serves the whole test, so whatever is kept between requests stays in play.
    auto rec = h.Do("PROPFIND", "/disk/test/ten.txt", b, {{"Depth", "0"}});
    first.emplace_back(rec.status, rec.body);
  }
  // These checks make sure the recorded answers really differ; otherwise a mix-up between two
  // bodies could pass unnoticed below.
  EXPECT_NE(first[0].second, first[1].second);
  EXPECT_NE(first[3].second, first[4].second);
  EXPECT_NE(first[3].second, first[5].second);
  EXPECT_EQ(first[7].first, 400);
  // Going through the list in order puts the seven other bodies between two uses of the same one.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      auto rec = h.Do("PROPFIND", "/disk/test/ten.txt", bodies[i], {{"Depth", "0"}});
      EXPECT_EQ(rec.status, first[i].first) << round << " " << i;
      EXPECT_EQ(rec.body, first[i].second) << round << " " << i;
    }
  }
}

}  // namespace
