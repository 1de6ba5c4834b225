// Users and rights through the real binary: each method with no, wrong and
// right credentials on a private and a public share, the listing of
// /disk/ per user, COPY and MOVE between shares, locks of one user used by
// another, refusals after too many failures, the password file's refused
// lines, plain HTTP refused off loopback, reloads that change passwords.
// Every log of these servers is searched for the passwords used.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/e2e/tls_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// kWrong is an Account too: alice's name with a password that is not hers, so a failed login can
// be sent through the same helpers as a good one.
struct Account {
  std::string name, password;
};
// alice and dave write family, bob reads it and has bobs of his own,
// carol has neither; only alice writes pub, which everyone reads.
const Account kAlice{"alice", "wonder land 7"};
// The colons in the password are deliberate: Basic credentials join name and password with a
// colon, and only the first one separates them.
const Account kBob{"bob", "b0b:colon:pw"};
const Account kCarol{"carol", "carol-sha512-pw"};
const Account kDave{"dave", "dave-yescrypt-pw"};
// Name and password hold UTF-8 bytes outside ASCII, which the charset in kChallenge announces.
const Account kEmile{"émile", "pässwörd-ü"};
const Account kWrong{"alice", "not-alices-pw"};
// The list TearDown searches the logs for; kWrong is in it so that a rejected password is looked
// for as well.
const Account kAccounts[] = {kAlice, kBob, kCarol, kDave, kEmile, kWrong};

// EVP_EncodeBlock writes 4 characters for every 3 bytes begun, then a NUL that its result does not
// count. For 5 bytes the buffer is 4 * 2 + 1 = 9 and n is 8, so the resize drops the NUL.
std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  out.resize(size_t(n));
  return out;
}

std::string BasicOf(const Account& a) {
  return "Basic " + Base64(a.name + ":" + a.password);
}

// Runs a shell command; its standard output.
std::string Shell(const std::string& cmd, int* status = nullptr) {
  // Only standard output is captured; a command whose error output matters has to redirect it
  // itself. If popen fails the result is empty and *status is left as it was.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Reading has reached end of file before pclose waits for the shell, so a long output cannot
  // block the child on a full pipe. A shell ended by a signal gives -1.
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The quotes keep the spaces in alice's password, and anything else the shell would expand, in one
// argument.
std::string Quote(const std::string& s) {
  return "'" + s + "'";  // no test password holds a single quote
}

// A password file line made by the tool a user would run.
std::string Bcrypt(const Account& a) {
  // -n prints the entry instead of writing a file, -b takes the password from the command line and
  // -C 4 is a low cost that keeps the tests quick. head drops the empty line htpasswd adds but
  // keeps the newline of the entry, so results can be joined into a file.
  return Shell("htpasswd -nbB -C 4 " + Quote(a.name) + " " + Quote(a.password) + " | head -1");
}
// mkpasswd prints the bare hash, so the name is put in front here. Its newline is cut and one is
// added back, which gives the same shape as a line from Bcrypt.
std::string Mkpasswd(const Account& a, const char* method) {
  std::string hash = Shell("mkpasswd -m " + std::string(method) + " " + Quote(a.password));
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return a.name + ":" + hash + "\n";
}

// Tests edit this text by searching for pieces of it, and some expect errors at line numbers
// counted from it, so changes here must be checked against them. The high max_failures keeps the
// many intended 401s from turning into 429. bobs has no write list, and its reader bob may write
// it.
const char kConfig[] = R"(listen = ["127.0.0.1"]
trace = false
[auth]
users_file = "htpasswd"
realm = "family files"
max_failures = 1000
[[share]]
name = "family"
path = "family"
read = ["alice", "bob", "dave"]
write = ["alice", "dave"]
[[share]]
name = "pub"
path = "pub"
public = true
write = ["alice"]
[[share]]
name = "bobs"
path = "bobs"
read = ["bob"]
[[share]]
name = "utf"
path = "utf"
read = ["émile"]
)";

// The realm must be the one set in kConfig; the tests compare the whole header value.
constexpr const char* kChallenge = "Basic realm=\"family files\", charset=\"UTF-8\"";

// A server folder with the password file of every account and the shares
// of kConfig (or another configuration).
class AuthTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so a missing tool shows up as this
  // message and not as a row of failed logins. No server is started yet: a test can still replace
  // the configuration before it calls Start.
  void SetUp() override {
    ASSERT_NE(Shell("command -v htpasswd"), "") << "htpasswd missing: run scripts/install-deps";
    ASSERT_NE(Shell("command -v mkpasswd"), "") << "mkpasswd missing: run scripts/install-deps";
    for (const char* share : {"family", "pub", "bobs", "utf"}) dir_.Mkdir(share);
    // Three hash schemes are mixed in one file, so logins by different accounts go through
    // different password checks.
    WritePasswords(Bcrypt(kAlice) + Bcrypt(kBob) + Mkpasswd(kCarol, "sha-512") +
                   Mkpasswd(kDave, "yescrypt") + Bcrypt(kEmile));
    dir_.Write("config/tolmfsd.toml", kConfig);
  }

  // No log line of any server of the test holds a password or the
  // credentials as they were sent.
  void TearDown() override {
    // outputs_ holds the text of runs that ended by themselves, servers_ the servers still held by
    // the fixture; both are searched.
    std::vector<std::string> logs = outputs_;
    for (const auto& s : servers_) logs.push_back(s->Stdout() + s->Stderr());
    for (const std::string& log : logs) {
      // The password is looked for as plain text and inside the Base64 pair, since a logged header
      // would show only the second form. The header's name is searched for too, which catches
      // credentials no account here accounts for.
      for (const Account& a : kAccounts) {
        EXPECT_EQ(log.find(a.password), std::string::npos) << a.password << " in\n" << log;
        EXPECT_EQ(log.find(Base64(a.name + ":" + a.password)), std::string::npos) << log;
      }
      EXPECT_EQ(log.find("Authorization"), std::string::npos) << log;
    }
  }

  void WritePasswords(const std::string& lines) { dir_.Write("config/htpasswd", lines); }

  // The servers are held by pointer, so a returned reference stays valid when a later Start makes
  // the vector grow. They run until the fixture is destroyed, and one test may have several at
  // once on the same folder.
  Server& Start(std::vector<std::string> args = {}) {
    servers_.push_back(std::make_unique<Server>(dir_.path(), std::move(args)));
    return *servers_.back();
  }
  // For configurations that must be refused at start-up: it waits for the process to end and keeps
  // its output for the search in TearDown.
  RunResult RunExpectingExit(std::vector<std::string> args = {"-p", "0"}) {
    RunResult r = RunToExit(dir_.path(), args);
    outputs_.push_back(r.out + r.err);
    return r;
  }

  // One request as an account (null: without credentials) on a fresh
  // connection.
  static Response Ask(const Server& s, std::string_view method, std::string_view target,
                      const Account* who, std::string headers = "", std::string_view body = "") {
    // The credentials are appended directly to the given headers, so every extra header passed in
    // must end with its own \r\n.
    if (who != nullptr) headers += "Authorization: " + BasicOf(*who) + "\r\n";
    Conn c(s.port());
    // The answer to HEAD has no body even when its headers give a length, so the reader has to be
    // told which method was sent.
    return c.Do(Req(method, target, headers, body), method == "HEAD");
  }

  // SIGHUP, then waits for the reload's log line; the lines up to it.
  static std::vector<std::string> Reload(const Server& s) {
    // Reads the whole error output again on each call and keeps the configuration lines, so
    // successes and failures of a reload are both counted.
    auto reloads = [&] {
      std::vector<std::string> lines = LogLines(s.Stderr()), out;
      for (const std::string& l : lines)
        if (l.starts_with("config: ")) out.push_back(l);
      return out;
    };
    // The count must be taken before the signal. Taken after it, a quick reload could already be
    // included and the loop would wait for a line that does not come.
    const size_t before = reloads().size();
    kill(s.pid(), SIGHUP);
    // 500 rounds of 10 ms give the reload about 5 s.
    for (int i = 0; i < 500; ++i) {
      std::vector<std::string> now = reloads();
      if (now.size() > before) return now;
      std::this_thread::sleep_for(10ms);
    }
    // Returned in place of the log lines, so that a caller comparing back() fails with a readable
    // text. The list is thus not empty in either case, and back() is valid.
    return {"no reload line"};
  }

  // Every file and folder below a share with its content, to compare.
  std::map<std::string, std::string> Tree(const std::string& share) const {
    // Keys are relative to the server folder and include the share, as in family/dir/b.txt with
    // the value beta. Folders get a marker as value, so that a new or missing empty folder also
    // makes two trees differ.
    std::map<std::string, std::string> t;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() + "/" + share)) {
      std::string rel = fs::relative(e.path(), dir_.path()).string();
      t[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
    }
    return t;
  }

  // Clears whatever earlier requests left, then writes the same four files. The text of a.txt
  // names its share, which lets a test tell where a copy came from. Locks are held by the server
  // and are not undone by this.
  void ResetShare(const std::string& share) {
    fs::remove_all(dir_.path() + "/" + share);
    dir_.Write(share + "/a.txt", "alpha in " + share);
    dir_.Write(share + "/dir/b.txt", "beta");
    dir_.Write(share + "/del.txt", "to delete");
    dir_.Write(share + "/mv.txt", "to move");
  }

  // Members are destroyed in reverse order, so the servers go before the folder they work in. Keep
  // dir_ declared first.
  TempDir dir_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::string> outputs_;
};

// Asks for an exclusive write lock. The owner text is searched for again in the answer to a later
// refresh.
const char kLockBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype><D:owner>the owner</D:owner></D:lockinfo>";

// Sets a property in a namespace other than DAV:, so it has to be accepted as one the server does
// not know itself.
const char kPropBody[] =
    "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
    "<Z:x xmlns:Z=\"urn:z\">1</Z:x></D:prop></D:set></D:propertyupdate>";

// Sends 13 methods for 5 callers on 2 shares, 130 requests besides those that set up and release
// locks. The expected status comes from two tables, so a new method or caller is one more row.
TEST_F(AuthTest, EachMethodWithEachCredentialsOnPrivateAndPublicShares) {
  Server& s = Start();
  struct Method {
    const char* method;
    const char* name;  // below the share
    // %s stands for the share's name and %t for the token of a lock taken just before the request.
    // One occurrence of each is replaced.
    std::string headers;
    std::string body;
    // Some of these depend on the files ResetShare leaves: PUT and LOCK give 201 because new.txt
    // and lk.txt do not exist, while a lock on the existing a.txt gives 200.
    int ok;       // the status when it is allowed
    bool writes;  // needs the write right (COPY: on its destination, in the same share)
  };
  // Destinations are filled in per share.
  const Method methods[] = {
      {"OPTIONS", "a.txt", "", "", 200, false},
      {"GET", "a.txt", "", "", 200, false},
      {"HEAD", "a.txt", "", "", 200, false},
      {"POST", "a.txt", "", "", 200, false},
      {"PROPFIND", "a.txt", "Depth: 0\r\n", "", 207, false},
      {"COPY", "a.txt", "Destination: /disk/%s/copy.txt\r\n", "", 201, true},
      {"PUT", "new.txt", "", "new", 201, true},
      {"DELETE", "del.txt", "", "", 204, true},
      {"MKCOL", "newdir", "", "", 201, true},
      {"MOVE", "mv.txt", "Destination: /disk/%s/moved.txt\r\n", "", 201, true},
      {"PROPPATCH", "a.txt", "", kPropBody, 207, true},
      {"LOCK", "lk.txt", "Timeout: Second-60\r\n", kLockBody, 201, true},
      {"UNLOCK", "a.txt", "Lock-Token: <%t>\r\n", "", 204, true},
  };
  // What each caller gets: 0 for the method's own status.
  struct Who {
    const char* label;
    const Account* account;
    // Wrong credentials give 401 even where no credentials would do. A signed-in user who may not
    // read a share gets 404, for writes too, and 403 is kept for shares he can read.
    int privateRead, privateWrite, publicRead, publicWrite;
  };
  const Who callers[] = {
      {"nobody", nullptr, 401, 401, 0, 401},
      {"wrong password", &kWrong, 401, 401, 401, 401},
      {"carol, no rights on family", &kCarol, 404, 404, 0, 403},
      {"bob, reads family", &kBob, 0, 403, 0, 403},
      {"alice, writes both", &kAlice, 0, 0, 0, 0},
  };
  for (const char* share : {"family", "pub"}) {
    const bool priv = std::string(share) == "family";
    for (const Who& who : callers) {
      for (const Method& m : methods) {
        SCOPED_TRACE(std::string(m.method) + " on " + share + " as " + who.label);
        // Needed before every request: once DELETE or MOVE has gone through, the next caller would
        // find its file missing and get another status.
        ResetShare(share);
        std::string headers = m.headers;
        std::string token;
        if (size_t at = headers.find("%s"); at != std::string::npos) headers.replace(at, 2, share);
        if (size_t at = headers.find("%t"); at != std::string::npos) {
          // UNLOCK can succeed only with a live lock, so alice takes one on a.txt first, whoever
          // the caller under test is.
          Response lock = Ask(s, "LOCK", "/disk/" + std::string(share) + "/a.txt", &kAlice,
                              "Timeout: Second-60\r\n", kLockBody);
          ASSERT_EQ(lock.status, 200) << lock.raw;
          token = TokenOf(lock);
          headers.replace(at, 2, token);
        }
        // Taken after the reset and the preparing lock, so that a difference can come only from
        // the request under test.
        const auto before = Tree(share);
        const std::string target = "/disk/" + std::string(share) + "/" + m.name;
        Response r = Ask(s, m.method, target, who.account, headers, m.body);
        // For bob on family, PUT picks privateWrite, 403, and GET picks privateRead, 0, which
        // stands for the method's own 200.
        const int want = priv ? (m.writes ? who.privateWrite : who.privateRead)
                              : (m.writes ? who.publicWrite : who.publicRead);
        EXPECT_EQ(r.status, want == 0 ? m.ok : want) << r.raw;
        if (want != 0) {
          EXPECT_EQ(Tree(share), before) << "a refused request changed the share";
          // A missing header reads as an empty string here, so this also checks that 403 and 404
          // come without a challenge.
          EXPECT_EQ(r.Get("WWW-Authenticate"), want == 401 ? kChallenge : "");
          const char* text = want == 401 ? "Unauthorized" : want == 403 ? "Forbidden" : "Not Found";
          EXPECT_EQ(r.body, std::string(m.method) == "HEAD" ? "" : text);
        }
        // What the request took or left is given back.
        std::string taken = std::string(m.method) == "LOCK" && r.status == 201 ? TokenOf(r) : "";
        // A refused UNLOCK leaves alice's preparing lock in place. It has to be released, or later
        // writes to a.txt and the next preparing LOCK would meet it.
        if (!token.empty() && r.status != 204) taken = token;
        if (!taken.empty()) {
          // A LOCK under test locks its own target lk.txt, while the preparing lock is on a.txt.
          const std::string on =
              std::string(m.method) == "LOCK" ? target : "/disk/" + std::string(share) + "/a.txt";
          // alice can release both kinds: she took the preparing lock, and she is the one caller
          // in the table whose LOCK succeeds.
          EXPECT_EQ(Ask(s, "UNLOCK", on, &kAlice, "Lock-Token: <" + taken + ">\r\n").status, 204);
        }
      }
    }
  }
}

TEST_F(AuthTest, ListingOfTheShareRootShowsWhatEachUserMayRead) {
  Server& s = Start();
  for (const char* share : {"family", "pub", "bobs", "utf"}) ResetShare(share);
  // Depth 1 lists the folder itself as well, so /disk/ is in every set. Sets are compared because
  // the order of the entries does not matter.
  const std::pair<const Account*, std::set<std::string>> cases[] = {
      {nullptr, {"/disk/", "/disk/pub/"}},
      {&kAlice, {"/disk/", "/disk/family/", "/disk/pub/"}},
      {&kBob, {"/disk/", "/disk/bobs/", "/disk/family/", "/disk/pub/"}},
      {&kCarol, {"/disk/", "/disk/pub/"}},
      {&kEmile, {"/disk/", "/disk/pub/", "/disk/utf/"}},
  };
  const std::regex href("<D:href>([^<]*)</D:href>");
  auto hrefs = [&](const std::string& body) {
    std::set<std::string> out;
    for (std::sregex_iterator it(body.begin(), body.end(), href), end; it != end; ++it)
      out.insert((*it)[1]);
    return out;
  };
  for (const auto& [who, want] : cases) {
    SCOPED_TRACE(who ? who->name : "nobody");
    Response r = Ask(s, "PROPFIND", "/disk/", who, "Depth: 1\r\n");
    EXPECT_EQ(r.status, 207);
    EXPECT_EQ(hrefs(r.body), want);
    // Depth infinity reaches into the readable shares only.
    Response deep = Ask(s, "PROPFIND", "/disk/", who, "Depth: infinity\r\n");
    EXPECT_EQ(deep.status, 207);
    std::set<std::string> roots;
    for (const std::string& h : hrefs(deep.body)) {
      std::smatch m;
      // Cuts each path down to its share: /disk/family/dir/b.txt becomes /disk/family/, and /disk/
      // stays as it is. The deep listing must then give the same set as the flat one.
      std::regex_search(h, m, std::regex("^/disk/[^/]*/?"));
      roots.insert(m[0]);
    }
    EXPECT_EQ(roots, want);
  }
  // A share carol may not read answers as one that does not exist.
  Response hidden = Ask(s, "PROPFIND", "/disk/family/", &kCarol, "Depth: 1\r\n");
  Response missing = Ask(s, "PROPFIND", "/disk/nosuch/", &kCarol, "Depth: 1\r\n");
  EXPECT_EQ(hidden.status, 404);
  // Equal bodies as well as equal statuses, so the answer does not tell carol that family exists.
  EXPECT_EQ(hidden.body, missing.body);
  // The log names who asked.
  std::string log = s.WaitStderrLines(12);
  // The 12 lines waited for are two requests for each of the five callers plus the hidden and the
  // missing share. The blank before the newline belongs to the log format.
  EXPECT_NE(log.find("WEBDAV [PROPFIND]: /disk/, USER: bob \n"), std::string::npos) << log;
  EXPECT_NE(log.find("WEBDAV [PROPFIND]: /disk/, USER: - \n"), std::string::npos) << log;
  EXPECT_NE(log.find("WEBDAV [PROPFIND]: /disk/family/, USER: carol, ERROR: file does not exist\n"),
            std::string::npos)
      << log;
  // With no public share, nobody signed in is asked for a password at the root.
  std::string config = kConfig;
  // The 14 characters are the setting with its newline, so the whole line goes. Only pub has it,
  // which leaves no public share.
  config.erase(config.find("public = true\n"), 14);
  dir_.Write("config/tolmfsd.toml", config);
  EXPECT_EQ(Reload(s).back(), "config: reloaded ./config/tolmfsd.toml");
  Response root = Ask(s, "PROPFIND", "/disk/", nullptr, "Depth: 1\r\n");
  // While pub was public the same request gave 207 with a shorter list; without a public share
  // there is nothing to show an anonymous caller.
  EXPECT_EQ(root.status, 401);
  EXPECT_EQ(root.Get("WWW-Authenticate"), kChallenge);
  // pub's readers are every user (the default) now that it is not public.
  EXPECT_EQ(hrefs(Ask(s, "PROPFIND", "/disk/", &kCarol, "Depth: 1\r\n").body),
            (std::set<std::string>{"/disk/", "/disk/pub/"}));
}

// COPY needs read on the source and write on the destination; MOVE needs write on the source as
// well, because it removes the file there. Source and destination are refused differently: an
// unreadable source gives 404, a destination that may not be written 403.
TEST_F(AuthTest, CopyAndMoveNeedReadOnTheSourceAndWriteOnTheDestination) {
  Server& s = Start();
  struct Case {
    const Account* who;
    const char* method;
    const char* from;
    const char* to;
    int status;
  };
  const Case cases[] = {
      {&kAlice, "COPY", "family", "pub", 201},
      {&kAlice, "MOVE", "pub", "family", 201},
      {&kBob, "COPY", "family", "bobs", 201},  // reads family, writes bobs
      {&kBob, "MOVE", "bobs", "family", 403},  // may not write family
      {&kBob, "MOVE", "family", "bobs", 403},  // may not remove from family
      {&kBob, "COPY", "family", "pub", 403},
      {&kCarol, "COPY", "family", "pub", 404},  // cannot read family
      {&kCarol, "COPY", "pub", "family", 403},  // cannot write family, nor see it
      {&kCarol, "COPY", "pub", "nosuch", 403},  // the same as a share that is not there
      {&kAlice, "COPY", "pub", "bobs", 403},
      {nullptr, "COPY", "pub", "family", 401},
      {nullptr, "COPY", "pub", "pub", 401},
      {&kWrong, "COPY", "pub", "pub", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who ? c.who->name : "nobody") + " " + c.method + " " + c.from +
                 " to " + c.to);
    // The allowed cases leave an x.txt or take away a.txt, so all three shares start afresh for
    // each case.
    for (const char* share : {"family", "pub", "bobs"}) ResetShare(share);
    const std::string dst = dir_.path() + "/" + c.to + "/x.txt";
    Response r = Ask(s, c.method, "/disk/" + std::string(c.from) + "/a.txt", c.who,
                     "Destination: /disk/" + std::string(c.to) + "/x.txt\r\n");
    EXPECT_EQ(r.status, c.status) << r.raw;
    const bool done = c.status == 201;
    EXPECT_EQ(fs::exists(dst), done);
    // The content names the source share, so the right file must have arrived. After a refusal the
    // file does not exist and reads as empty.
    EXPECT_EQ(ReadFile(dst), done ? "alpha in " + std::string(c.from) : "");
    const bool moved = done && std::string(c.method) == "MOVE";
    // The source may be gone only after a MOVE that succeeded; a refused one must leave it.
    EXPECT_EQ(fs::exists(dir_.path() + "/" + c.from + "/a.txt"), !moved);
  }
}

TEST_F(AuthTest, ALockBelongsToTheUserWhoTookIt) {
  Server& s = Start();
  ResetShare("family");
  const std::string file = "/disk/family/a.txt";
  Response lock = Ask(s, "LOCK", file, &kAlice, "Timeout: Second-600\r\n", kLockBody);
  ASSERT_EQ(lock.status, 200) << lock.raw;
  const std::string token = TokenOf(lock);
  // The token is sent in the If header, the way a client shows that it holds a lock. dave sends
  // the right token, so what refuses him is his name.
  const std::string ifHeader = "If: (<" + token + ">)\r\n";
  // dave may write family too, but not through alice's lock.
  struct Case {
    const char* method;
    std::string headers;
    std::string body;
    int status;
  };
  // Writes and the refresh answer 423, as for any locked file, but UNLOCK with a foreign token
  // answers 403.
  const Case cases[] = {
      {"PUT", ifHeader, "dave was here", 423},
      {"DELETE", ifHeader, "", 423},
      {"PROPPATCH", ifHeader, kPropBody, 423},
      {"MOVE", ifHeader + "Destination: /disk/family/b.txt\r\n", "", 423},
      {"LOCK", ifHeader + "Timeout: Second-5\r\n", "", 423},  // a refresh
      {"UNLOCK", "Lock-Token: <" + token + ">\r\n", "", 403},
      {"PUT", "", "dave was here", 423},  // and without the token as for anyone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.headers);
    Response r = Ask(s, c.method, file, &kDave, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    // Checked after every attempt: a DELETE or MOVE that went through would leave the path empty,
    // and a PUT would change the text.
    EXPECT_EQ(ReadFile(dir_.path() + "/family/a.txt"), "alpha in family");
  }
  // Eight lines are alice's LOCK and dave's seven requests.
  std::string log = s.WaitStderrLines(8);
  EXPECT_NE(log.find("WEBDAV [UNLOCK]: /disk/family/a.txt, USER: dave, ERROR: webdav: the lock "
                     "belongs to another user\n"),
            std::string::npos)
      << log;
  // The lock is still alice's, unchanged: her refresh shows its owner and
  // its duration, and her write goes through.
  Response refresh = Ask(s, "LOCK", file, &kAlice, ifHeader + "Timeout: Second-900\r\n");
  // A LOCK without a body that names the token in If is a refresh, not a new lock. The owner text
  // in the answer therefore comes from the first request.
  EXPECT_EQ(refresh.status, 200) << refresh.raw;
  EXPECT_NE(refresh.body.find("<D:owner>the owner</D:owner>"), std::string::npos) << refresh.body;
  // PUT answers 201 here although a.txt already exists.
  EXPECT_EQ(Ask(s, "PUT", file, &kAlice, ifHeader, "alice's").status, 201);
  EXPECT_EQ(ReadFile(dir_.path() + "/family/a.txt"), "alice's");
  EXPECT_EQ(Ask(s, "UNLOCK", file, &kAlice, "Lock-Token: <" + token + ">\r\n").status, 204);
  // dave's write without a token goes through once the lock is released, so the 423s before came
  // from the lock and not from his rights.
  EXPECT_EQ(Ask(s, "PUT", file, &kDave, "", "dave's").status, 201);
}

TEST_F(AuthTest, LocksFromBeforeUsersStayAnyonesAndUsersLocksAfterThem) {
  // No [auth] table, so requests need no credentials and a lock is taken without a user's name.
  const std::string noUsers =
      "listen = [\"127.0.0.1\"]\n[[share]]\nname = \"family\"\npath = "
      "\"family\"\n";
  dir_.Write("config/tolmfsd.toml", noUsers);
  Server& s = Start();
  ResetShare("family");
  const std::string file = "/disk/family/a.txt", other = "/disk/family/del.txt";
  Response lock = Ask(s, "LOCK", file, nullptr, "Timeout: Second-600\r\n", kLockBody);
  ASSERT_EQ(lock.status, 200) << lock.raw;
  const std::string token = TokenOf(lock);
  // Users come: the lock nobody took is still usable, by any writer.
  dir_.Write("config/tolmfsd.toml", kConfig);
  EXPECT_EQ(Reload(s).back(), "config: reloaded ./config/tolmfsd.toml");
  // alice writes with the token and dave releases the lock, two different users, so the lock did
  // not pass to the first one who used it.
  EXPECT_EQ(Ask(s, "PUT", file, &kAlice, "If: (<" + token + ">)\r\n", "alice").status, 201);
  EXPECT_EQ(Ask(s, "UNLOCK", file, &kDave, "Lock-Token: <" + token + ">\r\n").status, 204);
  // alice's lock; the users go: without them nobody owns a lock.
  Response mine = Ask(s, "LOCK", other, &kAlice, "Timeout: Second-600\r\n", kLockBody);
  ASSERT_EQ(mine.status, 200) << mine.raw;
  dir_.Write("config/tolmfsd.toml", noUsers);
  EXPECT_EQ(Reload(s).back(), "config: reloaded ./config/tolmfsd.toml");
  // The reverse of the case above: the lock was taken under alice's name, and its token alone is
  // enough once the configuration has no users.
  EXPECT_EQ(Ask(s, "PUT", other, nullptr, "If: (<" + TokenOf(mine) + ">)\r\n", "x").status, 201);
  EXPECT_EQ(Ask(s, "UNLOCK", other, nullptr, "Lock-Token: <" + TokenOf(mine) + ">\r\n").status,
            204);
}

// Read-only shares are answered by the same rights question, with users
// or without.
TEST_F(AuthTest, ReadOnlySharesRefuseChangesWithAndWithoutUsers) {
  // URLs use the share's name and the disk its path: /disk/ro/ is the folder pub, which is why
  // Tree and ResetShare are called with pub. Neither share has a read or write list.
  const std::string shares =
      "[[share]]\nname = \"ro\"\npath = \"pub\"\nread_only = true\n"
      "[[share]]\nname = \"rw\"\npath = \"family\"\n";
  const std::string users = "[auth]\nusers_file = \"htpasswd\"\n";
  for (const std::string& top : {std::string(), users}) {
    SCOPED_TRACE(top.empty() ? "without users" : "with users");
    // The listen key must come before the first table header, since TOML would count it into that
    // table otherwise.
    dir_.Write("config/tolmfsd.toml", "listen = [\"127.0.0.1\"]\n" + top + shares);
    Server& s = Start();
    ResetShare("pub");
    ResetShare("family");
    const Account* who = top.empty() ? nullptr : &kAlice;
    const auto before = Tree("pub");
    EXPECT_EQ(Ask(s, "GET", "/disk/ro/a.txt", who).status, 200);
    EXPECT_EQ(Ask(s, "PUT", "/disk/ro/a.txt", who, "", "x").status, 403);
    EXPECT_EQ(Ask(s, "COPY", "/disk/rw/a.txt", who, "Destination: /disk/ro/c.txt\r\n").status, 403);
    // Copying out of the read-only share is allowed, and it writes to family only. The tree of pub
    // must therefore be unchanged after all four requests.
    EXPECT_EQ(Ask(s, "COPY", "/disk/ro/a.txt", who, "Destination: /disk/rw/c.txt\r\n").status, 201);
    EXPECT_EQ(Tree("pub"), before);
    std::string log = s.WaitStderrLines(4);
    EXPECT_NE(log.find("ERROR: webdav: the share is read-only\n"), std::string::npos) << log;
  }
}

TEST_F(AuthTest, TooManyFailuresAnswer429UntilTheWindowHasPassed) {
  std::string config = kConfig;
  // The 19 characters are the whole old setting, replaced by a limit of 3 failures and a window of
  // 3 s.
  config.replace(config.find("max_failures = 1000"), 19, "max_failures = 3\nfailure_window = 3");
  dir_.Write("config/tolmfsd.toml", config);
  Server& s = Start();
  ResetShare("family");
  const std::string file = "/disk/family/a.txt";
  // The quote in the name would end the quoted field in the log line early; the expected line
  // shows it written as \x22.
  const Account unknown{"nobody\"x", "guess"};
  // Failures count by address, not by name: two for alice and one for an unknown user reach the
  // limit of 3 together. The third is still answered 401, and the refusal starts with the next
  // request.
  EXPECT_EQ(Ask(s, "GET", file, &kWrong).status, 401);
  EXPECT_EQ(Ask(s, "GET", file, &unknown).status, 401);
  EXPECT_EQ(Ask(s, "GET", file, &kWrong).status, 401);
  // Refused now, right password or not, and no password is checked; for
  // the window's 3 s (fewer whole seconds left on a slow machine).
  int wait = 0;
  for (const Account* who : {&kAlice, &kWrong}) {
    Response r = Ask(s, "GET", file, who);
    EXPECT_EQ(r.status, 429);
    // A missing or unreadable header gives 0 and fails the range check below. The value of the
    // second request, which is the later one, is used for the sleep.
    wait = std::atoi(r.Get("Retry-After").c_str());
    EXPECT_TRUE(wait >= 1 && wait <= 3) << r.Get("Retry-After");
    EXPECT_EQ(r.body, "Too Many Requests");
  }
  // Reading the public share asks for no password.
  ResetShare("pub");
  EXPECT_EQ(Ask(s, "GET", "/disk/pub/a.txt", nullptr).status, 200);
  // Retry-After counts whole seconds, so a little is added to be past the end of the window.
  std::this_thread::sleep_for(std::chrono::seconds(wait) + 100ms);
  EXPECT_EQ(Ask(s, "GET", file, &kAlice).status, 200);

  // Seven requests and four auth lines make the 11 lines.
  std::vector<std::string> lines = LogLines(s.WaitStderrLines(11));
  std::vector<std::string> auth;
  for (const std::string& l : lines)
    if (l.starts_with("auth: ")) auth.push_back(l);
  // The whole list is compared: the requests refused with 429 add no failed login, and the refusal
  // is logged once, not for each of them.
  EXPECT_EQ(auth, (std::vector<std::string>{
                      "auth: failed login from 127.0.0.1 user \"alice\": wrong password",
                      "auth: failed login from 127.0.0.1 user \"nobody\\x22x\": no such user",
                      "auth: failed login from 127.0.0.1 user \"alice\": wrong password",
                      "auth: 127.0.0.1 refused for 3 s after 3 failed logins",
                  }));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WEBDAV [GET]: /disk/family/a.txt, USER: -, ERROR: auth: too many failed "
                      "logins"),
            lines.end());
  // The fail2ban filter of the docs matches each failure and nothing else.
  const std::regex failregex(R"(^\S+ \S+ auth: failed login from (\S+) user ".*": .*$)");
  int matched = 0;
  // The raw lines are needed here, because the expression expects two fields before auth:, which
  // LogLines leaves out.
  for (const std::string& l : Lines(s.Stderr())) {
    std::smatch m;
    // The whole line must match. The line announcing the refusal and the request lines that
    // mention failed logins must not be counted, which leaves the three failures.
    if (!std::regex_match(l, m, failregex)) continue;
    ++matched;
    EXPECT_EQ(m[1], "127.0.0.1");
  }
  EXPECT_EQ(matched, 3);
}

TEST_F(AuthTest, UnknownUserAndWrongPasswordAnswerAlike) {
  Server& s = Start();
  // The same password under another name, so the name is the one thing that differs between the
  // two requests.
  const Account unknown{"zoe", kWrong.password};
  // The two answers may fall into different seconds, so the Date value is replaced before the raw
  // texts are compared. Everything else, other headers included, must be equal.
  auto normal = [](std::string raw) {
    return std::regex_replace(raw, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: <date>\r\n");
  };
  Response a = Ask(s, "GET", "/disk/family/", &kWrong);
  Response b = Ask(s, "GET", "/disk/family/", &unknown);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(normal(a.raw), normal(b.raw));
}

TEST_F(AuthTest, UnicodeNamesAndPasswordsTheWebFrontStaysOpen) {
  Server& s = Start();
  // The name on disk is UTF-8 and the URL has the same bytes percent-encoded, ü being C3 BC. The
  // log keeps the path encoded but prints the user's name as it is.
  dir_.Write("utf/ü.txt", "unicode");
  Response r = Ask(s, "GET", "/disk/utf/%C3%BC.txt", &kEmile);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "unicode");
  EXPECT_NE(s.WaitStderrLines(1).find("WEBDAV [GET]: /disk/utf/%C3%BC.txt, USER: émile \n"),
            std::string::npos);
  for (const char* page : {"/", "/meta", "/cache", "/thumb"})
    EXPECT_EQ(Ask(s, "GET", page, nullptr).status, 200) << page;
}

TEST_F(AuthTest, RefusedPasswordFileLinesStopStartUpAndReload) {
  // The tools' error output is dropped so that it does not clutter the test's, and head keeps just
  // the entry with its newline.
  auto made = [](const std::string& cmd) { return Shell(cmd + " 2>/dev/null | head -1"); };
  const std::string use = "; use htpasswd -B";
  // Each pair is a line for the password file and the message it must cause. htpasswd prints the
  // name itself, while mkpasswd does not, so ann: is put before its hashes.
  const std::pair<std::string, std::string> cases[] = {
      {made("htpasswd -nb ann pw"),
       "user \"ann\": the password is hashed with Apache's MD5 ($apr1$, the default of htpasswd "
       "without -B), which is not accepted" +
           use},
      {made("htpasswd -nbs ann pw"),
       "user \"ann\": the password is hashed with unsalted SHA-1 ({SHA}, htpasswd -s), which is "
       "not accepted" +
           use},
      {made("htpasswd -nbp ann pw"),
       "user \"ann\": the password is not hashed with bcrypt, sha512-crypt or yescrypt (plain "
       "text or DES crypt)" +
           use},
      {"ann:" + made("mkpasswd -m md5crypt pw"),
       "user \"ann\": the password is hashed with MD5-crypt ($1$), which is not accepted" + use},
      {"ann:" + made("mkpasswd -m sha256crypt pw"),
       "user \"ann\": the password is hashed with sha256-crypt ($5$), which is not accepted" + use},
      {"ann:$2y$04$short\n", "user \"ann\": malformed bcrypt hash" + use},
      {"ann $2y$04$short\n", "no \":\" between name and hash (each line is name:hash)" + use},
      {Bcrypt(kAlice), "user \"alice\": already on line 1"},
  };
  const std::string good = Bcrypt(kAlice) + Bcrypt(kBob) + Mkpasswd(kDave, "yescrypt") +
                           Mkpasswd(kCarol, "sha-512") + Bcrypt(kEmile);
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    WritePasswords(Bcrypt(kAlice) + line);
    RunResult r = RunExpectingExit();
    EXPECT_EQ(r.status, 1);
    // The whole error output is compared, so a refused start must print this one line and nothing
    // more.
    EXPECT_EQ(r.err, "./config/htpasswd:2: " + message + "\n");
    EXPECT_EQ(r.out, "Production mode enabled. Serving files from embedded filesystem.\n");
  }

  // On reload the running users stay.
  WritePasswords(good);
  Server& s = Start();
  ResetShare("family");
  EXPECT_EQ(Ask(s, "GET", "/disk/family/a.txt", &kBob).status, 200);
  WritePasswords(good + cases[0].first);
  std::vector<std::string> lines = Reload(s);
  // At start-up the same kind of error ends the process; on a reload it becomes a log line and the
  // server goes on.
  EXPECT_EQ(lines.back(),
            "config: reload failed, the running configuration stays: "
            "./config/htpasswd:6: " +
                cases[0].second);
  // bob's login still works after the failed reload, so the users read at the start are still in
  // use.
  EXPECT_EQ(Ask(s, "GET", "/disk/family/a.txt", &kBob).status, 200);
}

TEST_F(AuthTest, ReloadWithAnotherPasswordForgetsTheOldOne) {
  Server& s = Start();
  ResetShare("family");
  const std::string file = "/disk/family/a.txt";
  EXPECT_EQ(Ask(s, "GET", file, &kBob).status, 200);
  EXPECT_EQ(Ask(s, "GET", file, &kBob).status, 200);  // remembered
  const Account changed{"bob", "bobs-new-pw"};
  // htpasswd changes bob's entry in place. It reports on standard error, which is redirected into
  // the result that is ignored here.
  Shell("htpasswd -bB -C 4 " + dir_.path() + "/config/htpasswd bob " + Quote(changed.password) +
        " 2>&1");
  EXPECT_EQ(Reload(s).back(), "config: reloaded ./config/tolmfsd.toml");
  // The old password was accepted twice just before, so whatever the server remembers of a good
  // login must not outlive the reload.
  EXPECT_EQ(Ask(s, "GET", file, &kBob).status, 401);
  EXPECT_EQ(Ask(s, "GET", file, &changed).status, 200);
  // A user taken off a share's list loses it at once.
  std::string config = kConfig;
  const std::string readers = "read = [\"alice\", \"bob\", \"dave\"]";
  config.replace(config.find(readers), readers.size(), "read = [\"alice\", \"dave\"]");
  dir_.Write("config/tolmfsd.toml", config);
  EXPECT_EQ(Reload(s).back(), "config: reloaded ./config/tolmfsd.toml");
  // The password is right, so this is 404 and not 401: to bob the share now looks as if it did not
  // exist.
  EXPECT_EQ(Ask(s, "GET", file, &changed).status, 404);
  EXPECT_EQ(Ask(s, "GET", file, &kAlice).status, 200);
}

TEST_F(AuthTest, PlainHttpWithUsersOnlyOnLoopbackOrWhenAllowed) {
  const std::string rest = std::string(kConfig).substr(std::string(kConfig).find("trace"));
  const std::string refusal =
      ", which is not a loopback address: serve HTTPS (-s), listen on loopback addresses only, "
      "or set plain_http_passwords = true in [auth]\n";
  struct Refused {
    std::string listen;
    std::string address;  // as the message names it
  };
  // The message names the port, so it has to be known before the server starts.
  const int port = FreePort();
  const std::string p = std::to_string(port);
  // One address outside loopback is enough for a refusal, as the second case shows, and the
  // message names that address.
  const Refused refused[] = {
      {"listen = [\"0.0.0.0\"]\n", "0.0.0.0:" + p},
      {"listen = [\"127.0.0.1\", \"[::]\"]\n", "[::]:" + p},
      {"", ":" + p},  // every address
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.listen);
    dir_.Write("config/tolmfsd.toml", c.listen + rest);
    RunResult r = RunExpectingExit({"-p", p});
    EXPECT_EQ(r.status, 1);
    const int line = c.listen.empty() ? 3 : 4;
    EXPECT_EQ(r.err, "./config/tolmfsd.toml:" + std::to_string(line) +
                         ":14: auth.users_file: passwords would cross the network in plain text "
                         "on " +
                         c.address + refusal);
  }
  ResetShare("family");
  const std::string file = "/disk/family/a.txt";
  {
    SCOPED_TRACE("loopback only");
    dir_.Write("config/tolmfsd.toml", "listen = [\"127.0.0.1\", \"[::1]\"]\n" + rest);
    EXPECT_EQ(Ask(Start(), "GET", file, &kAlice).status, 200);
  }
  {
    SCOPED_TRACE("allowed");
    std::string allowed = "listen = [\"0.0.0.0\"]\n" + rest;
    // Inserted before max_failures so that the setting lands inside the [auth] table.
    allowed.insert(allowed.find("max_failures"), "plain_http_passwords = true\n");
    dir_.Write("config/tolmfsd.toml", allowed);
    EXPECT_EQ(Ask(Start(), "GET", file, &kAlice).status, 200);
  }
  {
    SCOPED_TRACE("HTTPS on every address");
    MakeCertificate(dir_.path() + "/config");
    // No listen line, which was refused above over plain HTTP; with -s the same configuration must
    // start.
    dir_.Write("config/tolmfsd.toml", rest);
    Server& s = Start({"-s"});
    // curl trusts just the certificate made for this test, so the request also fails if the server
    // presents another one. Name and password are quoted together because alice's password has
    // spaces.
    std::string out = Shell("curl -sS --max-time 20 --cacert " + dir_.path() +
                            "/config/cert.pem -u " + Quote(kAlice.name + ":" + kAlice.password) +
                            " https://127.0.0.1:" + std::to_string(s.port()) + file);
    EXPECT_EQ(out, "alpha in family");
  }
  {
    SCOPED_TRACE("users added by a reload while serving every address over plain HTTP");
    // Just the trace line remains, so the server starts without users on every address, which is
    // allowed because no password is sent.
    std::string none = rest.substr(0, rest.find("[auth]"));
    dir_.Write("config/tolmfsd.toml", none + "[[share]]\nname = \"family\"\npath = \"family\"\n");
    Server& s = Start();
    EXPECT_EQ(Ask(s, "GET", file, nullptr).status, 200);
    dir_.Write("config/tolmfsd.toml", rest);
    std::string last = Reload(s).back();
    // The check runs on reload as it does at start-up. The port comes from the running server, and
    // the final newline of refusal is cut because log lines are compared without theirs.
    EXPECT_EQ(last,
              "config: reload failed, the running configuration stays: "
              "./config/tolmfsd.toml:3:14: auth.users_file: passwords would cross the "
              "network in plain text on :" +
                  std::to_string(s.port()) + refusal.substr(0, refusal.size() - 1));
    // Still answered without credentials, so nothing of the refused configuration has taken
    // effect.
    EXPECT_EQ(Ask(s, "GET", file, nullptr).status, 200);
  }
}

}  // namespace
}  // namespace e2e
