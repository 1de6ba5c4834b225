// The litmus WebDAV test suites, each against a fresh server, at a plain and
// at a percent-encoded base folder. Every litmus test must pass, except the
// ones listed in kExpected: each entry names the outcome it must have and
// why the server answers as it does. An unlisted test that does not pass
// fails, and so does a listed test whose outcome changes (a fix must take
// its entry off the list). Tests are named by litmus 0.13's numbers and names.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <tuple>

#include "tests/e2e/harness.h"
#include "tests/interop/clients.h"
#include "tests/interop/litmus_report.h"

namespace interop {
namespace {

// Why a test cannot pass here.
constexpr const char* kNoDeadProps =
    "dead properties are never stored: PROPPATCH answers 403 for every property";
constexpr const char* kNoDeadPropsSkip =
    "skipped by litmus because an earlier PROPPATCH (propset) was refused: no dead properties";
constexpr const char* kNoShared = "locks are exclusive write locks only: a shared LOCK answers 501";
constexpr const char* kNoSharedSkip =
    "skipped by litmus because the shared LOCK (lock_shared) was refused";

struct Expected {
  const char* suite;
  int number;
  const char* name;
  Outcome outcome;
  const char* reason;
};

const Expected kExpected[] = {
    {"props", 6, "propset", Outcome::kFail, kNoDeadProps},
    {"props", 7, "propget", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 9, "propmove", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 10, "propget", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 11, "propdeletes", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 12, "propget", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 13, "propreplace", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 14, "propget", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 15, "propnullns", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 16, "propget", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 17, "prophighunicode", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 18, "propget", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 19, "propremoveset", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 20, "propget", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 21, "propsetremove", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 22, "propget", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 23, "propvalnspace", Outcome::kSkipped, kNoDeadPropsSkip},
    {"props", 26, "propmanyns", Outcome::kFail, kNoDeadProps},
    {"props", 27, "propget", Outcome::kFail,
     "dead properties are never stored, so the ones propmanyns set cannot be read back"},

    {"locks", 11, "owner_modify", Outcome::kFail,
     "the lock owner's PUT succeeds, but its PROPPATCH answers 403: no dead properties"},
    {"locks", 18, "cond_put_corrupt_token", Outcome::kWarning,
     "an If header none of whose lists names a lock that covers the resource answers 412, "
     "not 423"},
    {"locks", 20, "fail_complex_cond_put", Outcome::kFail,
     "entity tags in an If header are never compared: a list is confirmed by its lock token "
     "alone, so (<token> [wrong-etag]) lets the PUT through (201, not 412)"},
    {"locks", 23, "lock_shared", Outcome::kFail, kNoShared},
    {"locks", 24, "notowner_modify", Outcome::kSkipped, kNoSharedSkip},
    {"locks", 25, "notowner_lock", Outcome::kSkipped, kNoSharedSkip},
    {"locks", 26, "owner_modify", Outcome::kSkipped, kNoSharedSkip},
    {"locks", 27, "double_sharedlock", Outcome::kSkipped, kNoSharedSkip},
    {"locks", 28, "notowner_modify", Outcome::kSkipped, kNoSharedSkip},
    {"locks", 29, "notowner_lock", Outcome::kSkipped, kNoSharedSkip},
    {"locks", 30, "unlock", Outcome::kSkipped, kNoSharedSkip},
    {"locks", 33, "owner_modify", Outcome::kFail,
     "the owner of the collection's lock may PUT a member, but its PROPPATCH answers 403: "
     "no dead properties"},
};

// Where litmus works: it makes its own collection "litmus" below the URL.
// Besides the plain root folder, a folder with spaces and non-ASCII
// letters in the other root, so every href and Destination is encoded;
// and a private share of a configured server, which litmus signs in to.
struct Base {
  const char* label;
  const char* folder;  // below the server's folder, "" for none
  const char* path;    // the share path of that folder, percent-encoded
  bool signIn = false;
};
const Base kBases[] = {
    {"plain", "", "/disk/test/"},
    {"encoded", "mod/a b café", "/disk/test2/a%20b%20caf%C3%A9/"},
    {"private", "private", "/disk/private/", true},
};

constexpr const char* kUser = "litmus";
constexpr const char* kPassword = "litmus-Pw-3";

// Only the user of the password file reads and writes the share, on
// loopback.
void Configure(const e2e::TempDir& dir) {
  ClientRun line = RunClient({"htpasswd", "-nbB", "-C", "4", kUser, kPassword}, "/");
  dir.Write("config/htpasswd", line.out.substr(0, line.out.find('\n') + 1));
  dir.Write("config/tolmfsd.toml", std::string(R"(listen = ["127.0.0.1"]
trace = false
[auth]
users_file = "htpasswd"
[[share]]
name = "private"
path = "private"
read = [")") + kUser + "\"]\n");
}

void PrintTo(const Base& b, std::ostream* os) {
  *os << b.path;
}

// What a failure shows of the traffic: the end of litmus's debug.log.
constexpr std::size_t kTrafficShown = 16 * 1024;

// Runs one litmus suite against a fresh server with empty root folders;
// *serverLog: what the server wrote to standard error (its request log)
// and the end of the traffic litmus recorded.
std::string RunSuite(const std::string& suite, const Base& base, int* status,
                     std::string* serverLog) {
  e2e::TempDir dir;
  dir.Mkdir("web");
  dir.Mkdir("mod");
  dir.Mkdir("config");
  if (*base.folder) dir.Mkdir(base.folder);
  if (base.signIn) Configure(dir);
  e2e::Server server(dir.path());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + base.path;
  // litmus writes debug.log and child.log into its working folder.
  e2e::TempDir work;
  std::vector<std::string> argv = {"litmus", url};
  if (base.signIn) argv.insert(argv.end(), {kUser, kPassword});
  ClientRun r = RunClient(argv, work.path(), "", {"TESTS=" + suite}, std::chrono::seconds(120));
  *status = r.status;
  std::string traffic = e2e::ReadFile(work.path() + "/debug.log");
  if (traffic.size() > kTrafficShown) traffic.erase(0, traffic.size() - kTrafficShown);
  *serverLog = server.Stderr() + "\nthe end of litmus's debug.log:\n" + traffic;
  std::string transcript = r.out + r.err;
  if (base.signIn) {
    // Signed in for every request, and no password in the server's log.
    EXPECT_EQ((server.Stdout() + server.Stderr()).find(kPassword), std::string::npos);
    EXPECT_EQ(server.Stderr().find("auth: failed login"), std::string::npos) << server.Stderr();
  }
  return transcript;
}

class LitmusSuite : public ::testing::TestWithParam<std::tuple<std::string, Base>> {};

TEST_P(LitmusSuite, PassesExceptTheListedTests) {
  ASSERT_TRUE(Installed("litmus")) << "litmus is not installed; run scripts/install-deps";
  const auto& [suite, base] = GetParam();
  int status = -1;
  std::string serverLog;
  std::string transcript = RunSuite(suite, base, &status, &serverLog);
  ASSERT_NE(status, 124) << "litmus overran its time limit\n" << transcript;
  LitmusReport report = ParseLitmus(transcript);

  // The transcript must have been read whole: the per-test outcomes add up
  // to litmus's own summary line.
  ASSERT_EQ(report.suite, suite) << transcript;
  int passed = 0, failed = 0, skipped = 0;
  for (const auto& t : report.tests) {
    if (t.outcome == Outcome::kPass || t.outcome == Outcome::kWarning) passed++;
    if (t.outcome == Outcome::kFail || t.outcome == Outcome::kAborted) failed++;
    if (t.outcome == Outcome::kSkipped) skipped++;
  }
  EXPECT_EQ(passed, report.passed) << transcript;
  EXPECT_EQ(failed, report.failed) << transcript;
  EXPECT_EQ(passed + failed, report.run) << transcript;
  EXPECT_EQ(skipped, report.skipped) << transcript;
  ASSERT_GT(report.tests.size(), 2u) << transcript;

  std::map<std::tuple<int, std::string>, const Expected*> expected;
  for (const auto& e : kExpected)
    if (e.suite == suite) expected[{e.number, e.name}] = &e;

  std::ostringstream wrong;
  for (const auto& t : report.tests) {
    auto it = expected.find({t.number, t.name});
    if (it == expected.end()) {
      if (t.outcome != Outcome::kPass)
        wrong << "  " << t.number << ". " << t.name << ": " << OutcomeName(t.outcome) << " "
              << t.detail << "\n";
      continue;
    }
    const Expected& e = *it->second;
    if (t.outcome != e.outcome)
      wrong << "  " << t.number << ". " << t.name << ": " << OutcomeName(t.outcome)
            << ", listed as " << OutcomeName(e.outcome) << " (" << e.reason
            << "); update the list\n";
    expected.erase(it);
  }
  for (const auto& [key, e] : expected)
    wrong << "  " << e->number << ". " << e->name << ": listed but not run by litmus\n";
  EXPECT_EQ(wrong.str(), "") << "litmus " << suite << " at " << base.path << ":\n"
                             << transcript << "\nthe server's log:\n"
                             << serverLog;
}

INSTANTIATE_TEST_SUITE_P(
    Suites, LitmusSuite,
    ::testing::Combine(::testing::Values("basic", "copymove", "props", "locks", "http"),
                       ::testing::ValuesIn(kBases)),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).label; });

}  // namespace
}  // namespace interop
