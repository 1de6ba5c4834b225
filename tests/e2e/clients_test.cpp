// What a configuration file gives clients beyond the fixed answers, one row
// per behaviour. Each row is tried against a server without a
// configuration file (the fixed answer, unchanged), against one with a
// file (the new answer), and, where a setting turns the behaviour off,
// against a file with that setting off (the fixed answer again).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// The configuration of the "with a file" column: every behaviour on, and
// this test's own address a trusted proxy.
constexpr std::string_view kConfigured = "[proxy]\ntrusted = [\"127.0.0.1\"]\n";

// Asks for an exclusive write lock. The owner element comes back word for word in the
// LockDiscovery row, so a change here must be made there too.
constexpr std::string_view kLockInfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype><D:owner><D:href>me</D:href></D:owner></D:lockinfo>";

// The names in props need the D: prefix, which is bound here. A PROPFIND sent without any body
// asks for all properties instead, and several rows compare the two.
std::string propfindBody(std::string_view props) {
  return "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>" + std::string(props) +
         "</D:prop></D:propfind>";
}

// 1,500,000,000 s after the epoch, as an HTTP date.
constexpr int64_t kSetTime = 1500000000;
// The same instant as kSetTime; the two must change together, as rows send this one and compare
// the file's time with the other.
constexpr std::string_view kSetDate = "Fri, 14 Jul 2017 02:40:00 GMT";

// One server in a folder of its own (web/ and mod/, the built-in root
// folders, in both modes), with or without a configuration file.
class Site {
 public:
  // The folders and the file are written before the server starts, because it needs its root
  // folders and reads its configuration then.
  explicit Site(std::optional<std::string_view> config) {
    dir.Mkdir("web/sub");
    dir.Mkdir("mod");
    dir.Mkdir("config");
    // Presence decides, not length: an empty string still writes an empty file, and that counts as
    // having a configuration.
    if (config) dir.Write("config/tolmfsd.toml", *config);
    server = std::make_unique<Server>(dir.path());
  }

  // A new connection for each request. The flag must be true for HEAD, whose answer has no body to
  // wait for.
  Response Do(std::string_view request, bool head = false) {
    Conn c(server->port());
    return c.Do(request, head);
  }
  Response From(const std::string& source, std::string_view request) {
    Conn c(server->port(), source);
    return c.Do(request);
  }
  // The place on disk of a file in the share: /disk/test/x in a request is web/x here.
  std::string Web(std::string_view rel) const { return dir.path() + "/web/" + std::string(rel); }
  // The token of a new lock on the share path (Timeout absent: no expiry).
  std::string Lock(std::string_view path) { return TokenOf(Do(Req("LOCK", path, "", kLockInfo))); }
  // In whole seconds. A file that cannot be examined gives -1, which never equals kSetTime and so
  // reads as "not kept".
  int64_t MTime(std::string_view rel) const {
    struct stat st;
    return stat(Web(rel).c_str(), &st) == 0 ? int64_t(st.st_mtime) : -1;
  }

  // Declared before the server, so it is destroyed after it and the folder outlives the Server
  // object that works in it.
  TempDir dir;
  std::unique_ptr<Server> server;
};

// "STATUS:VALUE" of the property in a multi-status body: the status of the
// group it stands in and its value; "none" when it is not there.
std::string propIn(const std::string& body, std::string_view local) {
  // The bracket is part of the search, so an element written with attributes or closed in itself
  // is not found and gives "none". The first match in the body counts.
  const std::string open = "<D:" + std::string(local) + ">";
  const std::string close = "</D:" + std::string(local) + ">";
  size_t at = body.find(open);
  if (at == std::string::npos) return "none";
  size_t end = body.find(close, at);
  // In a multi-status group the properties stand before their status, so the next status after the
  // property is the one that applies to it.
  size_t status = body.find("<D:status>HTTP/1.1 ", at);
  if (end == std::string::npos || status == std::string::npos) return "malformed";
  // The status text searched for is 19 characters long, and the three digits follow it. A
  // displayname of test in a 200 group gives "200:test"; an empty element in a 404 group gives
  // "404:".
  return body.substr(status + 19, 3) + ":" + body.substr(at + open.size(), end - at - open.size());
}

// The statuses of a multi-status body's groups, in order ("403,424").
std::string groupStatuses(const std::string& body) {
  // Stays empty when the body has no groups, which is why the fixed answer of ProppatchOfAFolder
  // is "500 " with a space at its end.
  std::string out;
  std::regex status("<D:status>HTTP/1\\.1 (\\d+)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), status);
       it != std::sregex_iterator(); ++it) {
    if (!out.empty()) out += ",";
    out += (*it)[1].str();
  }
  return out;
}

// Each search begins again at the start, so the new text must not contain the old one or the loop
// would not end. An empty search text is found everywhere and is therefore turned away by the
// condition.
std::string replaced(std::string s, const std::string& what, std::string_view with) {
  for (size_t at; !what.empty() && (at = s.find(what)) != std::string::npos;)
    s.replace(at, what.size(), with);
  return s;
}

std::string status(const Response& r) {
  return std::to_string(r.status);
}

struct Row {
  const char* name;
  // The configuration that turns the behaviour off; nullptr when no
  // setting does.
  const char* off;
  // Runs once per column, each time on a new Site, and returns all it saw as one line of text.
  // Whatever differs from run to run has to be masked in that text, as the lock token and the byte
  // counts are.
  std::function<std::string(Site&)> observe;
  const char* fixed;       // without a configuration file
  const char* configured;  // with kConfigured
};

std::string lockDiscovery(Site& s) {
  s.dir.Write("web/l.txt", "locked");
  std::string token = s.Lock("/disk/test/l.txt");
  Response r =
      s.Do(Req("PROPFIND", "/disk/test/l.txt", "Depth: 0\r\n", propfindBody("<D:lockdiscovery/>")));
  // No body, so this asks for all properties; the row shows whether the lock is offered there as
  // well as when asked for by name.
  Response all = s.Do(Req("PROPFIND", "/disk/test/l.txt", "Depth: 0\r\n"));
  return status(r) + " " + replaced(propIn(r.body, "lockdiscovery"), token, "TOKEN") +
         " allprop:" + (propIn(all.body, "lockdiscovery") != "none" ? "listed" : "not listed");
}

std::string shareRootWithoutSlash(Site& s) {
  // The answer is either a redirect with a Location or a multi-status with an href. The one that
  // is missing adds nothing, so both forms end in the path: "301 /disk/" or "207 /disk/".
  Response r = s.Do(Req("PROPFIND", "/disk", "Depth: 0\r\n"));
  std::smatch href;
  std::regex_search(r.body, href, std::regex("<D:href>([^<]*)</D:href>"));
  return status(r) + " " + r.Get("Location") + href[1].str();
}

std::string optionsOfTheServerRoot(Site& s) {
  // Missing headers show up as nothing after the equals sign, as in the row's fixed answer.
  Response r = s.Do(Req("OPTIONS", "/"));
  return status(r) + " DAV=" + r.Get("DAV") + " MS-Author-Via=" + r.Get("MS-Author-Via");
}

std::string headOfAFolder(Site& s) {
  Response r = s.Do(Req("HEAD", "/disk/test/"), true);
  return status(r) + " " + r.Get("Content-Type");
}

std::string getOfAFolder(Site& s) {
  // The name needs escaping twice over. In the link, the brackets and quotes are percent-encoded
  // and the ampersand becomes &amp; for the HTML; in the visible text all five become character
  // references.
  s.dir.Write("web/a<b>&\"'.txt", "12345");
  Response r = s.Do(Req("GET", "/disk/test/"));
  const bool listed =
      r.body.find(
          "<a href=\"/disk/test/a%3Cb%3E&amp;%22%27.txt\">a&lt;b&gt;&amp;&#34;&#39;.txt</a>") !=
      std::string::npos;
  const bool sub = r.body.find("<a href=\"/disk/test/sub/\">sub/</a>") != std::string::npos;
  return status(r) + (listed ? " file listed" : "") + (sub ? " folder listed" : "");
}

std::string folderPageAsset(Site& s) {
  Response r = s.Do(Req("GET", "/disk/test/sub/?asset=folder.js"));
  // A name with path steps in it must get 404 and not a file from the disk. With the folder page
  // off, both requests get the 405 of any GET on a folder.
  Response other = s.Do(Req("GET", "/disk/test/?asset=../../etc/passwd"));
  return status(r) + " " + r.Get("Content-Type") + " " + status(other);
}

// Even with the behaviour on, the property is not stored: the refusal moves from a 500 for the
// whole request to a 403 for the property inside a 207.
std::string proppatchOfAFolder(Site& s) {
  Response r = s.Do(Req("PROPPATCH", "/disk/test/sub/", "",
                        "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
                        "<Z:color xmlns:Z=\"urn:x\">red</Z:color></D:prop></D:set>"
                        "</D:propertyupdate>"));
  return status(r) + " " + groupStatuses(r.body);
}

std::string unlockWithABareToken(Site& s) {
  s.dir.Write("web/u.txt", "");
  std::string token = s.Lock("/disk/test/u.txt");
  // The token goes out without the angle brackets that the Lock-Token header calls for;
  // pathOnlyIfTag below adds them itself.
  return status(s.Do(Req("UNLOCK", "/disk/test/u.txt", "Lock-Token: " + token + "\r\n")));
}

std::string displayNameOfAShare(Site& s) {
  Response r =
      s.Do(Req("PROPFIND", "/disk/test/", "Depth: 1\r\n", propfindBody("<D:displayname/>")));
  // With Depth 1 the children are listed too, and propIn takes the first name in the body. The
  // rows tell the folder's name on disk, web, from the share's name, test.
  return propIn(r.body, "displayname");
}

std::string moveWithoutOverwrite(Site& s) {
  s.dir.Write("web/m1.txt", "new");
  s.dir.Write("web/m2.txt", "old");
  // No Overwrite header is sent, which WebDAV reads as permission to replace. The content of
  // m2.txt shows whether the old file survived.
  Response r = s.Do(Req("MOVE", "/disk/test/m1.txt", "Destination: /disk/test/m2.txt\r\n"));
  return status(r) + " " + ReadFile(s.Web("m2.txt"));
}

std::string pathOnlyIfTag(Site& s) {
  s.dir.Write("web/p.txt", "before");
  std::string token = s.Lock("/disk/test/p.txt");
  // The file is locked, so the write depends on the token being accepted. The tag in front of it
  // is a bare path where other clients send a full URL.
  Response r =
      s.Do(Req("PUT", "/disk/test/p.txt", "If: </disk/test/p.txt> (<" + token + ">)\r\n", "after"));
  return status(r) + " " + ReadFile(s.Web("p.txt"));
}

std::string putWithOcMtime(Site& s) {
  // The number is kSetTime written out. The row checks both the header that confirms it and the
  // time found on disk.
  Response r = s.Do(Req("PUT", "/disk/test/t.txt", "X-OC-Mtime: 1500000000\r\n", "timed"));
  return status(r) + " X-OC-Mtime=" + r.Get("X-OC-Mtime") +
         (s.MTime("t.txt") == kSetTime ? " kept" : " not kept");
}

std::string proppatchOf(Site& s, std::string_view props) {
  // Writing the file anew gives it the present time, so "kept" can come about only through the
  // PROPPATCH that follows.
  s.dir.Write("web/w.txt", "windows");
  Response r = s.Do(Req("PROPPATCH", "/disk/test/w.txt", "",
                        "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" "
                        "xmlns:Z=\"urn:schemas-microsoft-com:\"><D:set><D:prop>" +
                            std::string(props) + "</D:prop></D:set></D:propertyupdate>"));
  // Properties with different results fall into separate groups. For the four Windows properties
  // "200,403" says that some were accepted and some refused, without saying which; the file's time
  // is checked on its own.
  return status(r) + " " + groupStatuses(r.body) +
         (s.MTime("w.txt") == kSetTime ? " kept" : " not kept");
}

std::string proppatchGetLastModified(Site& s) {
  return proppatchOf(s, "<D:getlastmodified>" + std::string(kSetDate) + "</D:getlastmodified>");
}

std::string proppatchWin32Times(Site& s) {
  // What Windows Explorer sends after a copy.
  return proppatchOf(s, "<Z:Win32CreationTime>" + std::string(kSetDate) + "</Z:Win32CreationTime>" +
                            "<Z:Win32LastAccessTime>" + std::string(kSetDate) +
                            "</Z:Win32LastAccessTime>" + "<Z:Win32LastModifiedTime>" +
                            std::string(kSetDate) + "</Z:Win32LastModifiedTime>" +
                            "<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>");
}

std::string quota(Site& s) {
  Response r = s.Do(Req("PROPFIND", "/disk/test/", "Depth: 0\r\n",
                        propfindBody("<D:quota-available-bytes/><D:quota-used-bytes/>")));
  Response all = s.Do(Req("PROPFIND", "/disk/test/", "Depth: 0\r\n"));
  // The byte counts depend on the machine, so "200:52428800" becomes "200:N". A "404:" has no
  // digits after the colon and stays as it is.
  std::regex digits(":[0-9]+$");
  std::string avail = std::regex_replace(propIn(r.body, "quota-available-bytes"), digits, ":N");
  std::string used = std::regex_replace(propIn(r.body, "quota-used-bytes"), digits, ":N");
  return avail + " " + used +
         (all.body.find("quota") == std::string::npos ? " allprop:not listed" : " allprop:listed");
}

// Each header line brings its own line end, so the text can be added after other header lines.
const std::string kForwarded = "X-Forwarded-Host: public.example\r\nX-Forwarded-Proto: https\r\n";

std::string destinationThroughAProxy(Site& s) {
  s.dir.Write("web/x1.txt", "moved");
  // The destination names the public host, which is the server's own only if the forwarded headers
  // are believed. Otherwise it counts as another server's and the move is refused with 502.
  Response r = s.From("127.0.0.1",
                      Req("MOVE", "/disk/test/x1.txt",
                          "Destination: https://public.example/disk/test/x2.txt\r\n" + kForwarded));
  return status(r);
}

std::string destinationFromAnUntrustedPeer(Site& s) {
  s.dir.Write("web/y1.txt", "stays");
  // The same request as above from an address that is not in the trusted list, so 502 is expected
  // in each column.
  Response r = s.From("127.0.0.2",
                      Req("MOVE", "/disk/test/y1.txt",
                          "Destination: https://public.example/disk/test/y2.txt\r\n" + kForwarded));
  return status(r);
}

std::string ifTagThroughAProxy(Site& s) {
  s.dir.Write("web/z.txt", "before");
  // The lock is taken directly and used through the proxy: the public URL in the If header must
  // lead to the same file as the plain path in the LOCK.
  std::string token = s.Lock("/disk/test/z.txt");
  Response r = s.From("127.0.0.1", Req("PUT", "/disk/test/z.txt",
                                       "If: <https://public.example/disk/test/z.txt> (<" + token +
                                           ">)\r\n" + kForwarded,
                                       "after"));
  return status(r);
}

// The last three rows have an empty string as their off setting: a file that exists but trusts no
// proxy, which must give the fixed answer. A nullptr skips that third run.
const Row kRows[] = {
    {"LockDiscovery", "[compat]\nlockdiscovery = false\n", lockDiscovery,
     "207 404: allprop:not listed",
     "207 200:<D:activelock xmlns:D=\"DAV:\"><D:locktype><D:write/></D:locktype><D:lockscope>"
     "<D:exclusive/></D:lockscope><D:depth>infinity</D:depth><D:owner><D:href>me</D:href>"
     "</D:owner><D:timeout>Infinite</D:timeout><D:locktoken><D:href>TOKEN</D:href>"
     "</D:locktoken><D:lockroot><D:href>/disk/test/l.txt</D:href></D:lockroot></D:activelock>"
     " allprop:listed"},
    {"ShareRootWithoutSlash", "[compat]\nshare_root = false\n", shareRootWithoutSlash, "301 /disk/",
     "207 /disk/"},
    {"OptionsOfTheServerRoot", "[compat]\nshare_root = false\n", optionsOfTheServerRoot,
     "200 DAV= MS-Author-Via=", "200 DAV=1, 2 MS-Author-Via=DAV"},
    {"HeadOfAFolder", "[compat]\nfolder_page = false\n", headOfAFolder,
     "405 text/plain; charset=utf-8", "200 text/html; charset=utf-8"},
    {"GetOfAFolder", "[compat]\nfolder_page = false\n", getOfAFolder, "405",
     "200 file listed folder listed"},
    {"FolderPageAsset", "[compat]\nfolder_page = false\n", folderPageAsset,
     "405 text/plain; charset=utf-8 405", "200 text/javascript; charset=utf-8 404"},
    {"ProppatchOfAFolder", "[compat]\nproppatch_folders = false\n", proppatchOfAFolder, "500 ",
     "207 403"},
    {"UnlockWithABareToken", nullptr, unlockWithABareToken, "400", "204"},
    {"DisplayNameOfAShare", nullptr, displayNameOfAShare, "200:web", "200:test"},
    {"MoveWithoutOverwrite", nullptr, moveWithoutOverwrite, "412 old", "204 new"},
    {"PathOnlyIfTag", nullptr, pathOnlyIfTag, "412 before", "201 after"},
    {"PutWithOcMtime", "[compat]\nmodification_times = false\n", putWithOcMtime,
     "201 X-OC-Mtime= not kept", "201 X-OC-Mtime=accepted kept"},
    {"ProppatchGetLastModified", "[compat]\nmodification_times = false\n", proppatchGetLastModified,
     "207 403 not kept", "207 200 kept"},
    {"ProppatchWin32Times", "[compat]\nmodification_times = false\n", proppatchWin32Times,
     "207 403 not kept", "207 200,403 kept"},
    {"Quota", "[compat]\nquota = false\n", quota, "404: 404: allprop:not listed",
     "200:N 200:N allprop:not listed"},
    {"DestinationThroughAProxy", "", destinationThroughAProxy, "502", "201"},
    {"DestinationFromAnUntrustedPeer", "", destinationFromAnUntrustedPeer, "502", "502"},
    {"IfTagThroughAProxy", "", ifTagThroughAProxy, "412", "201"},
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside Row; without it
// a failing row would be shown as raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

class ClientBehaviour : public ::testing::TestWithParam<Row> {};

TEST_P(ClientBehaviour, FixedWithoutAFileNewWithOne) {
  const Row& row = GetParam();
  {
    SCOPED_TRACE("without a configuration file");
    // Each column gets a server and folder of its own, so files and locks left by one cannot
    // change what the next observes.
    Site site(std::nullopt);
    EXPECT_EQ(row.observe(site), row.fixed);
  }
  {
    SCOPED_TRACE("with a configuration file");
    Site site(kConfigured);
    EXPECT_EQ(row.observe(site), row.configured);
  }
  if (row.off != nullptr) {
    SCOPED_TRACE(std::string("with a configuration file that says ") + row.off);
    Site site(row.off);
    EXPECT_EQ(row.observe(site), row.fixed);
  }
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ClientBehaviour, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// A reload changes the switches for the requests that start afterwards.
TEST(ClientBehaviourReload, SwitchesFollowTheFile) {
  Site site("[compat]\nfolder_page = false\nshare_root = false\n");
  // These two answers show that the first file was in force before the reload.
  EXPECT_EQ(site.Do(Req("GET", "/disk/test/")).status, 405);
  EXPECT_EQ(site.Do(Req("PROPFIND", "/disk", "Depth: 0\r\n")).status, 301);
  // The new file replaces the old one whole. It no longer mentions folder_page and share_root, so
  // both return to their default, on, while lockdiscovery goes off.
  site.dir.Write("config/tolmfsd.toml", "[compat]\nlockdiscovery = false\n");
  ASSERT_EQ(kill(site.server->pid(), SIGHUP), 0);
  // The signal returns before the reload is done, so the log is polled every 10 ms for at most 10
  // s. The assertion after the loop tells a finished reload from a timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (site.server->Stderr().find("config: reloaded") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(site.server->Stderr().find("config: reloaded"), std::string::npos)
      << site.server->Stderr();
  EXPECT_EQ(site.Do(Req("GET", "/disk/test/")).status, 200);
  EXPECT_EQ(site.Do(Req("PROPFIND", "/disk", "Depth: 0\r\n")).status, 207);
  // Uses the row's own function, so the expected text is the fixed answer of the LockDiscovery
  // row.
  EXPECT_EQ(lockDiscovery(site), "207 404: allprop:not listed");
}

}  // namespace
}  // namespace e2e
