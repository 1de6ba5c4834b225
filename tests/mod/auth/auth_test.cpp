// The access layer's parts: Basic credentials, password checks by libcrypt,
// the rights of each user on each share, remembered credentials, failures
// per address, and the gate that puts them together.
#include <gtest/gtest.h>

#include "mod/auth/basic.h"
#include "mod/auth/failures.h"
#include "mod/auth/gate.h"
#include "mod/auth/policy.h"
#include "mod/auth/remembered.h"
#include "tests/support/recorder.h"

namespace auth {
namespace {

using namespace std::chrono_literals;

// htpasswd -B -C 5 ("sécret"), htpasswd -B -C 4 ("x", as $2b$),
// mkpasswd -m sha-512 ("pw"), with -R 10000 ("pw"), mkpasswd -m yescrypt ("pw").
constexpr const char* kBcrypt = "$2y$05$07kQjhhhvmvc6d/s9BiTxOYR0uoA9Dhmw5tbHe6vlCMhBYJrLouhm";
constexpr const char* kBcryptB = "$2b$04$vBQcbcqsSPROJfSHDmD.wOYolYMZA3YOkLlWGeUJ/7bbm0u2badUa";
constexpr const char* kSha512 =
    "$6$ZPQ5JtN0/I3fiIZ6$H7kOCh7cR9ai25XopoPnSKb4yzWxd/eLlUCCl0MnGmuDFkTJK.EoMHSoL7b94iXVDyQ66tkR."
    "UwrG81X6XLsl.";
// Accepts the same password as kSha512 but is a different text, which lets the Policy test change
// a user's hash without changing the password.
constexpr const char* kSha512Rounds =
    "$6$rounds=10000$ORPAiYTqL0EUF.Nt$SCAGgb8lMRD8bpjWORbB0mnyL9ZYh7wMK.RaNzkwPmwQdmqFnbUFaI43Mv419"
    "Uv7haJ1MPNE5g6hb2rZDwC/3/";
constexpr const char* kYescrypt =
    "$y$j9T$diEaUQCo/AVdoikHcrHJY.$t1P2/.JbzotpuujFOu6DbgqijMfCQHHRxXlt1DUpvq8";

// The scheme matches in any case, blanks around the credentials are dropped, and the decoded text
// is split at its first ":". So "a:b:c" gives the name "a" and the password "b:c". Either half may
// be empty, but the ":" itself must be there.
TEST(Basic, ReadsNameAndPassword) {
  struct Case {
    const char* header;
    bool ok;
    const char* name;
    const char* password;
  };
  const Case cases[] = {
      {"Basic YWxpY2U6d29uZGVyIGxhbmQ=", true, "alice", "wonder land"},
      {"basic   YWxpY2U6d29uZGVyIGxhbmQ=  ", true, "alice", "wonder land"},
      {"BASIC YTpiOmM=", true, "a", "b:c"},  // a:b:c, the password holds ":"
      {"Basic w6ltaWxlOnPDqWNyZXQ=", true, "émile", "sécret"},
      {"Basic OnB3", true, "", "pw"},         // an empty name
      {"Basic YWxpY2U6", true, "alice", ""},  // an empty password
      {"Basic YWxpY2U", false, "", ""},       // not padded
      {"Basic YWxp Y2U6", false, "", ""},     // a blank inside
      {"Basic YWxpY2U=", false, "", ""},      // no ":"
      {"Basic ****", false, "", ""},          // not base64
      {"Basic ", false, "", ""},
      {"Basic", false, "", ""},
      {"Basicx YWxpY2U6", false, "", ""},
      {"Bearer YWxpY2U6d29uZGVyIGxhbmQ=", false, "", ""},
      {"Digest username=\"alice\"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    std::string name, password;
    ASSERT_EQ(ParseBasic(c.header, &name, &password), c.ok);
    // After a refusal the two outputs are not compared: a caller may use them only when ParseBasic
    // returned true.
    if (!c.ok) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(password, c.password);
  }
}

TEST(Basic, VerifiesEachAcceptedHash) {
  const std::tuple<const char*, const char*> cases[] = {
      {kBcrypt, "sécret"},   {kBcryptB, "x"},   {kSha512, "pw"},
      {kSha512Rounds, "pw"}, {kYescrypt, "pw"},
  };
  for (const auto& [hash, password] : cases) {
    SCOPED_TRACE(hash);
    EXPECT_TRUE(Verify(password, hash));
    EXPECT_FALSE(Verify(std::string(password) + "!", hash));
    // An empty password is checked on its own because ParseBasic accepts one ("alice:"), so it can
    // reach Verify.
    EXPECT_FALSE(Verify("", hash));
    // crypt reads up to a NUL: what follows must not be ignored.
    EXPECT_FALSE(Verify(std::string(password) + std::string(1, '\0') + "x", hash));
  }
  EXPECT_FALSE(Verify("pw", "not a hash"));
}

// Three users and a share of each kind.
conf::Config sample() {
  conf::Config c;
  c.auth.usersFile = "/htpasswd";
  // The order counts: a user's place here is the number Policy and Remembered use, so alice is 0,
  // bob 1 and carol 2. Tests also change bob through users[1], and DummyHash is expected to be the
  // first hash. Add new users at the end.
  c.auth.users = {{"alice", kBcrypt}, {"bob", kSha512}, {"carol", kYescrypt}};
  auto share = [&](std::string name, std::vector<std::string> read, std::vector<std::string> write,
                   bool pub, bool ro) {
    conf::Share s;
    s.name = std::move(name);
    s.read = std::move(read);
    s.write = std::move(write);
    s.publicRead = pub;
    s.readOnly = ro;
    c.shares.push_back(std::move(s));
  };
  share("all", {"*"}, {"*"}, false, false);
  share("family", {"alice", "bob"}, {"alice"}, false, false);
  share("pub", {"*"}, {"alice"}, true, false);
  share("pubro", {"*"}, {"*"}, true, true);
  share("photos", {"bob"}, {"bob"}, false, true);
  // The empty read list is deliberate: carol can read "drop" only because the write list also
  // grants reading.
  share("drop", {}, {"carol"}, false, false);
  return c;
}

// Of answers from the user's number and the path without the "/disk" prefix. signIn is set only
// for nobody, and only where some user could do more: "/pub/x" is readable by nobody but alice may
// write it, so it is true; "/pubro/x" gives everyone the same rights, so it is false. readOnly
// describes the share and not the user, so alice sees it on "/photos/x" although she may not read
// there. For nobody, an unknown share gets the same four values as a closed one such as "/all/x".
TEST(Policy, RightsOfEachUserOnEachShare) {
  const Policy p(sample(), 1);
  constexpr int nobody = Policy::kNobody, alice = 0, bob = 1, carol = 2;
  struct Case {
    int user;
    const char* resource;
    bool read, write, signIn, readOnly;
  };
  const Case cases[] = {
      // The root: everyone signed in reads it; nobody, since a share is public.
      {alice, "/", true, false, false, false},
      {nobody, "/", true, false, true, false},
      {nobody, "//", true, false, true, false},
      {alice, "/all/a/b", true, true, false, false},
      {carol, "/all", true, true, false, false},
      {nobody, "/all/x", false, false, true, false},
      {alice, "/family/x", true, true, false, false},
      {bob, "/family/x", true, false, false, false},
      {carol, "/family/x", false, false, false, false},
      {nobody, "/family/x", false, false, true, false},
      // The share is the first element of the cleaned path.
      {carol, "/all/../family/x", false, false, false, false},
      {carol, "/family/../all/x", true, true, false, false},
      {carol, "/./family", false, false, false, false},
      {nobody, "/pub/x", true, false, true, false},
      {bob, "/pub/x", true, false, false, false},
      {alice, "/pub/x", true, true, false, false},
      // Nobody changes a read-only share; signing in cannot help there.
      {nobody, "/pubro/x", true, false, false, true},
      {alice, "/pubro/x", true, false, false, true},
      {bob, "/photos/x", true, false, false, true},
      {alice, "/photos/x", false, false, false, true},
      // A writer also reads.
      {carol, "/drop/x", true, true, false, false},
      {alice, "/drop/x", false, false, false, false},
      // What is no share is not there for anyone.
      {alice, "/nope/x", false, false, false, false},
      {nobody, "/nope/x", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.user) + " " + c.resource);
    webdav::Rights r = p.Of(c.user, c.resource);
    EXPECT_EQ(r.read, c.read);
    EXPECT_EQ(r.write, c.write);
    EXPECT_EQ(r.signIn, c.signIn);
    EXPECT_EQ(r.readOnly, c.readOnly);
  }
}

TEST(Policy, WithoutUsersOnlyReadOnlySharesRefuse) {
  conf::Config c = sample();
  // A default Auth has no users, and the name lists of the shares then stop counting: "/family",
  // limited to alice and bob in the sample, opens for reading and writing. Only the share's
  // readOnly flag still takes the write right away.
  c.auth = conf::Auth{};
  const Policy p(c, 1);
  EXPECT_FALSE(p.HasUsers());
  for (const char* resource : {"/", "/all/x", "/family", "/nope/x"}) {
    webdav::Rights r = p.Of(Policy::kNobody, resource);
    EXPECT_TRUE(r.read && r.write && !r.signIn && !r.readOnly) << resource;
  }
  webdav::Rights r = p.Of(Policy::kNobody, "/photos/x");
  EXPECT_TRUE(r.read && !r.write && !r.signIn && r.readOnly);
}

TEST(Policy, NamesHashesAndChallenge) {
  conf::Config c = sample();
  c.auth.realm = "family files";
  const Policy p(c, 7);
  EXPECT_EQ(p.Generation(), 7u);
  // Find turns a name into its place in auth.users; Hash takes that place, so Hash(2) is carol's.
  EXPECT_EQ(p.Find("bob"), 1);
  EXPECT_EQ(p.Find("dave"), Policy::kNobody);
  EXPECT_EQ(p.Hash(2), kYescrypt);
  EXPECT_EQ(p.DummyHash(), kBcrypt);
  EXPECT_EQ(p.Challenge(), "Basic realm=\"family files\", charset=\"UTF-8\"");
  conf::Config same = sample();
  // The policies compared here also differ in realm and generation (7 and 1). With the shares gone
  // as well, SameUsers can only be true if it looks at the users alone.
  same.shares.clear();
  EXPECT_TRUE(p.SameUsers(Policy(same, 1)));
  // The new hash accepts bob's old password, yet the users count as changed: hashes are compared
  // as text.
  same.auth.users[1].hash = kSha512Rounds;
  EXPECT_FALSE(p.SameUsers(Policy(same, 1)));
}

TEST(Remembered, FindsWhatWasPutUnderItsGenerationOnly) {
  Remembered t;
  const Remembered::Digest a = t.Of("Basic YWxpY2U6d29uZGVyIGxhbmQ=");
  EXPECT_EQ(a, t.Of("Basic YWxpY2U6d29uZGVyIGxhbmQ="));
  // The digest covers the header as sent: leaving out the final "=" is enough to give another one.
  EXPECT_NE(a, t.Of("Basic YWxpY2U6d29uZGVyIGxhbmQ"));
  // Another table has another key.
  EXPECT_NE(a, Remembered().Of("Basic YWxpY2U6d29uZGVyIGxhbmQ="));
  // -7 is no user's number, so the 0 expected after Put can only have been written by Find.
  int user = -7;
  EXPECT_FALSE(t.Find(a, 1, &user));
  t.Put(a, 1, 0);
  ASSERT_TRUE(t.Find(a, 1, &user));
  EXPECT_EQ(user, 0);
  // The entry is still in the table under generation 1; asking with generation 2 misses it, so a
  // result from older users is not taken for a current one.
  EXPECT_FALSE(t.Find(a, 2, &user));
  t.Forget();
  EXPECT_FALSE(t.Find(a, 1, &user));
}

TEST(Failures, RefusesPastTheLimitWithinTheWindowAndRecovers) {
  platform::Time now = platform::Time{1704067200s};
  // The clock is read through the reference to now, so each step below moves the time Failures
  // sees without any sleeping.
  Failures f([&] { return now; });
  const auto window = 10s;
  EXPECT_FALSE(f.Count("a", 3, window));
  now += 4s;
  EXPECT_FALSE(f.Count("a", 3, window));
  EXPECT_EQ(f.RefusedFor("a"), 0);
  // The third failure comes 4 seconds after the first, inside the 10 second window, and reaches
  // the limit of 3. Count returns true for it, and the refusal runs a full window from this
  // moment, not from the first failure.
  EXPECT_TRUE(f.Count("a", 3, window));
  EXPECT_EQ(f.RefusedFor("a"), 10);
  EXPECT_EQ(f.RefusedFor("b"), 0);  // per address
  now += 4500ms;
  // 10 - 4.5 leaves 5.5 seconds, given as 6. A client that waits the whole seconds it is told does
  // not come back too early.
  EXPECT_EQ(f.RefusedFor("a"), 6);  // rounded up
  now += 5500ms;
  // Exactly 10 seconds after the refusal began it is over: the end of the window is not part of
  // it.
  EXPECT_EQ(f.RefusedFor("a"), 0);
  // After the refusal, counting starts afresh.
  EXPECT_FALSE(f.Count("a", 3, window));
  EXPECT_FALSE(f.Count("a", 3, window));
  // Failures further apart than the window never add up.
  now += 11s;
  // The two failures before the step are 11 seconds old and no longer count, so this is a first
  // one. The same happens after the next step, where the limit is then reached by three failures
  // at one instant.
  EXPECT_FALSE(f.Count("a", 3, window));
  now += 11s;
  EXPECT_FALSE(f.Count("a", 3, window));
  EXPECT_FALSE(f.Count("a", 3, window));
  EXPECT_TRUE(f.Count("a", 3, window));
}

TEST(Failures, TableStaysBounded) {
  platform::Time now = platform::Time{1704067200s};
  Failures f([&] { return now; });
  // With a limit of 1 the first failure already starts a refusal, here for 60 seconds. The
  // addresses in the loop fail once against a limit of 5, so none of them is refused and each may
  // be dropped for a newer one.
  EXPECT_TRUE(f.Count("refused", 1, 60s));
  for (size_t i = 0; i < Failures::kAddresses + 100; ++i) {
    f.Count("10.0." + std::to_string(i), 5, 60s);
    // Gives each address its own time, oldest first. The last check needs the whole loop to
    // advance the clock by less than the 60 seconds of refusal.
    now += 1ms;
  }
  EXPECT_EQ(f.Tracked(), Failures::kAddresses);
  // The refused address is never the one that makes room.
  EXPECT_GT(f.RefusedFor("refused"), 0);
}

// Failures counts by the address text, so one client needs one spelling: a port that differs
// between connections, or the IPv4-mapped form, would split its count.
TEST(ClientAddress, DropsThePortAndUnmapsIPv4) {
  EXPECT_EQ(ClientAddress("192.0.2.7:5555"), "192.0.2.7");
  EXPECT_EQ(ClientAddress("[2001:db8::1]:80"), "2001:db8::1");
  EXPECT_EQ(ClientAddress("[::ffff:127.0.0.1]:80"), "127.0.0.1");
}

// Quotes, backslashes, control bytes and bytes that are not valid UTF-8 become \xNN, while whole
// UTF-8 letters stay. The byte c3 shows the difference: followed by a9 it is the "é" of "émile"
// and is kept, alone at the end it is escaped.
TEST(AppendQuotedName, EscapesWhatCouldForgeALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"alice", "alice"},  {"émile", "émile"},         {"a\"b", "a\\x22b"}, {"a\\b", "a\\x5cb"},
      {"x\ny", "x\\x0ay"}, {"\xff\xc3", "\\xff\\xc3"}, {"\x7f", "\\x7f"},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    AppendQuotedName(s, in);
    EXPECT_EQ(s, out) << in;
  }
}

// The gate over a recorder: which caller the endpoint would see.
struct Seen {
  int calls = 0;
  std::string user;
  int refusal = 0;
  std::string error;
  // True when the configuration has users, even if this request signed nobody in.
  bool named = false;
  bool readsFamily = false;  // what the endpoint would be told of its resources
  // Starts as true, the opposite of what the test expects, so the check cannot pass unless the
  // handler has run.
  bool rootUniform = true;
};

class GateTest : public ::testing::Test {
 protected:
  // The gate calls back for the time and reads now_, which is why now_ is declared before gate_:
  // it exists before the gate is built and until after it is gone.
  GateTest() : gate_(sample(), "/disk/", [this] { return now_; }) {}

  Seen serve(std::string authorization, testing_support::ResponseRecorder* rec,
             std::string remote = "192.0.2.7:4000") {
    http::Request r;
    r.method = "GET";
    r.remoteAddr = std::move(remote);
    // An empty string stands for a request without the header, which the gate treats differently
    // from a header it cannot read.
    if (!authorization.empty()) r.header.Add("Authorization", authorization);
    Seen seen;
    // The results are copied into seen while the handler runs, so no test holds on to the Caller
    // after Serve returns.
    gate_.Serve(*rec, r, [&](http::ResponseWriter&, http::Request&, const webdav::Caller* c) {
      ++seen.calls;
      seen.user = std::string(c->User());
      platform::Error err;
      seen.refusal = c->Refusal(&err);
      seen.error = err.Text();
      seen.named = c->Named();
      // A Caller takes the path as requested, with the "/disk" the gate was built with; Policy::Of
      // takes it without.
      seen.readsFamily = c->Of("/disk/family/a.txt").read;
      seen.rootUniform = c->Of("/disk").uniform;
    });
    return seen;
  }
  Seen serve(std::string authorization) {
    testing_support::ResponseRecorder rec;
    return serve(std::move(authorization), &rec);
  }

  platform::Time now_ = platform::Time{1704067200s};
  Gate gate_;
};

// "alice:sécret", "alice:wrong", "dave:pw" (no such user), "bob:pw".
constexpr const char* kAlice = "Basic YWxpY2U6c8OpY3JldA==";
constexpr const char* kAliceWrong = "Basic YWxpY2U6d3Jvbmc=";
// The password is right for bob and carol, so only the unknown name can make this one fail.
constexpr const char* kDave = "Basic ZGF2ZTpwdw==";
constexpr const char* kBob = "Basic Ym9iOnB3";

TEST_F(GateTest, SignsInRefusesWrongCredentialsAndServesNobodyWithout) {
  Seen s = serve("");
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.user, "");
  EXPECT_EQ(s.refusal, 0);
  EXPECT_TRUE(s.named);

  EXPECT_FALSE(s.readsFamily);
  EXPECT_FALSE(s.rootUniform);
  s = serve(kAlice);
  EXPECT_EQ(s.user, "alice");
  EXPECT_EQ(s.refusal, 0);
  EXPECT_TRUE(s.readsFamily);
  s = serve(kAlice);  // remembered
  EXPECT_EQ(s.user, "alice");

  // Wrong password, unknown name, other scheme and broken base64 all get the same status and text,
  // so the answer does not tell which it was. They share one address; four attempts stay below the
  // ten failures that lead to 429.
  for (const char* wrong : {kAliceWrong, kDave, "Bearer abc", "Basic !!!!"}) {
    SCOPED_TRACE(wrong);
    testing_support::ResponseRecorder rec;
    s = serve(wrong, &rec);
    // A refusal does not stop the request in the gate: the handler still runs once, as nobody, and
    // learns the status from Refusal.
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.user, "");
    EXPECT_EQ(s.refusal, 401);
    EXPECT_EQ(s.error, "auth: wrong user or password");
    EXPECT_EQ(rec.header().Get("WWW-Authenticate"), "Basic realm=\"tolmfsd\", charset=\"UTF-8\"");
  }
}

TEST_F(GateTest, TooManyFailuresAnswer429UntilTheWindowPasses) {
  // The tenth failure is still answered 401; the refusal it starts applies from the next request
  // with credentials on.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(serve(kAliceWrong).refusal, 401);
  testing_support::ResponseRecorder rec;
  // The right password is refused too while the address is blocked. The clock has not moved since
  // the last failure, so Retry-After is the full 60.
  Seen s = serve(kAlice, &rec);
  EXPECT_EQ(s.refusal, 429);
  EXPECT_EQ(s.error, "auth: too many failed logins");
  EXPECT_EQ(rec.header().Get("Retry-After"), "60");
  // Another address is not refused; a request without credentials neither.
  testing_support::ResponseRecorder other;
  EXPECT_EQ(serve(kAlice, &other, "[2001:db8::1]:1").user, "alice");
  EXPECT_EQ(serve("").refusal, 0);
  now_ += 59s;
  // This refused attempt does not prolong the block: one second later, 60 seconds after the last
  // counted failure, the same credentials work.
  EXPECT_EQ(serve(kAlice).refusal, 429);
  now_ += 1s;
  s = serve(kAlice);
  EXPECT_EQ(s.refusal, 0);
  EXPECT_EQ(s.user, "alice");
}

TEST_F(GateTest, ChangedUsersForgetRememberedCredentials) {
  EXPECT_EQ(serve(kBob).user, "bob");
  // The same users again: still signed in.
  gate_.Apply(sample());
  EXPECT_EQ(serve(kBob).user, "bob");
  conf::Config changed = sample();
  changed.auth.users[1].hash = kBcryptB;  // bob's password is now "x"
  gate_.Apply(changed);
  // These credentials were remembered a moment ago. Were they still found after Apply, bob would
  // be signed in with his old password.
  EXPECT_EQ(serve(kBob).refusal, 401);
  EXPECT_EQ(serve("Basic Ym9iOng=").user, "bob");
}

TEST_F(GateTest, WithoutUsersCredentialsAreNotLookedAt) {
  conf::Config c = sample();
  c.auth = conf::Auth{};
  // Apply can also take the users away while the gate runs. A header that got 401 before is then
  // ignored, and Named turns false, unlike for a request without credentials when users exist.
  gate_.Apply(c);
  Seen s = serve(kAliceWrong);
  EXPECT_EQ(s.refusal, 0);
  EXPECT_EQ(s.user, "");
  EXPECT_FALSE(s.named);
}

}  // namespace
}  // namespace auth
