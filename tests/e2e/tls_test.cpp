// HTTPS with -s: the certificate files at start-up, the same service over
// TLS as over plain HTTP, failed handshakes, and many idle TLS connections.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "tests/e2e/harness.h"
#include "tests/e2e/tls_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The expected standard output in these tests starts with this line, both when the server comes up
// and when it gives up over its certificate files.
const std::string kProd = "Production mode enabled. Serving files from embedded filesystem.\n";

// A working folder with web/, mod/ and config/ holding a fresh pair.
struct TlsDir : TempDir {
  TlsDir() {
    Write("web/index.html", "<p>hi</p>");
    Write("web/big.txt", Big(100000));
    Write("mod/readme.txt", "mod");
    Mkdir("config");
    MakeCertificate(path() + "/config");
  }
  std::string Cert() const { return path() + "/config/cert.pem"; }
  // Byte i is 'a' + i % 26, so byte 25 is z and byte 26 is a again. Unlike a run of one letter,
  // the pattern shows a piece that was swapped, repeated or shifted on its way, and a test can
  // build the expected content anew from the size alone.
  static std::string Big(size_t n) {
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
    return s;
  }
};

// The status keeps its -1 when the command could not be started or did not exit by itself.
struct Command {
  int status = -1;
  std::string out;
};

// Runs a command line through the shell and collects what it prints. The redirection is appended
// as text, so in a chain joined by && it covers the last command only.
Command Shell(const std::string& cmd) {
  Command c;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return c;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) c.out.append(buf, n);
  int st = pclose(p);
  // pclose gives a wait status, not an exit code, so it has to be unpacked; a command ended by a
  // signal counts as -1.
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return c;
}

// curl over TLS, trusting only the server's certificate.
Command Curl(const TlsDir& dir, int port, const std::string& path, const std::string& args = "") {
  // With -sS curl hides its progress meter but still prints errors, which Shell merges into the
  // output. An HTTP error answer still gives exit status 0, so status speaks for the transfer, and
  // callers that need the HTTP code ask for it with -w. The extra arguments go through the shell
  // unquoted, so callers quote their own values.
  return Shell("curl -sS --max-time 20 --cacert '" + dir.Cert() + "' " + args +
               " 'https://127.0.0.1:" + std::to_string(port) + path + "'");
}

// The answer as compared between transports: the date is the only field
// that may differ.
std::string Normal(std::string raw) {
  // The pattern includes the line breaks on both sides, so it takes a whole Date line. Without
  // this, two equal answers made on either side of a second's turn would compare as different.
  return std::regex_replace(raw, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: <date>\r\n");
}

// Uses curl as a client independent of TlsConn, so a mistake shared by the test client and the
// server would not go unnoticed here.
TEST(Tls, StartsAsBeforeAndServesPagesShareAndWritesWithCurl) {
  TlsDir dir;
  Server s(dir.path(), {"-s", "-c", "config"});
  EXPECT_EQ(s.Stdout(),
            kProd + "Starting static web server on :" + std::to_string(s.port()) + "\n");

  Command page = Curl(dir, s.port(), "/");
  EXPECT_EQ(page.status, 0) << page.out;
  // The embedded page tree, as without -s.
  std::ifstream index(std::string(TOLMFS_SOURCE_DIR) + "/web/index.html", std::ios::binary);
  // The expected page is the one in the source tree, not the "<p>hi</p>" that TlsDir wrote, which
  // shows that the page comes from the binary and not from the working folder.
  EXPECT_EQ(page.out, std::string(std::istreambuf_iterator<char>(index), {}));

  // The -w text puts the HTTP code on a line of its own after the body, which is why the check
  // looks at the end of the output.
  Command multi = Curl(dir, s.port(), "/disk/", "-X PROPFIND -H 'Depth: 1' -w '\\n%{http_code}'");
  EXPECT_TRUE(multi.out.ends_with("\n207")) << multi.out;
  EXPECT_NE(multi.out.find("<D:href>/disk/test/</D:href>"), std::string::npos) << multi.out;
  EXPECT_NE(multi.out.find("<D:href>/disk/test2/</D:href>"), std::string::npos) << multi.out;

  // The same 300000 bytes go up with PUT and come back with GET. The PUT answer is its body
  // "Created" followed by the " 201" that -w adds.
  std::string upload = dir.Write("upload.bin", TlsDir::Big(300000));
  EXPECT_EQ(Curl(dir, s.port(), "/disk/test/up.bin", "-T '" + upload + "' -w ' %{http_code}'").out,
            "Created 201");
  Command get = Curl(dir, s.port(), "/disk/test/up.bin");
  EXPECT_EQ(get.status, 0);
  EXPECT_TRUE(get.out == TlsDir::Big(300000)) << get.out.size();

  // The request log is the same as over plain HTTP.
  std::vector<std::string> log = LogLines(s.WaitStderrLines(3));
  // Four requests were made but three lines are expected: the page request for / has none.
  EXPECT_EQ(log, (std::vector<std::string>{"WEBDAV [PROPFIND]: /disk/ ",
                                           "WEBDAV [PUT]: /disk/test/up.bin ",
                                           "WEBDAV [GET]: /disk/test/up.bin "}));
}

// The plain server is the reference: each case sends the same bytes to both servers and compares
// the raw answers, so the test needs no expected texts of its own.
TEST(Tls, AnswersAreTheBytesOfPlainHttp) {
  // Both servers serve one folder; the requests only read.
  TlsDir dir;
  Server plain(dir.path());
  Server secure(dir.path(), {"-s"});
  struct Case {
    std::string name;
    std::vector<std::string> requests;  // each sent in one write; one answer each...
    size_t answers;                     // ...or this many for pipelined ones
  };
  std::string huge =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1048576 + 4096, 'x') + "\r\n\r\n";
  // Odd requests ask for /meta and even ones for /cache. Neighbouring answers therefore differ,
  // and one that is lost or out of order changes the joined text.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += Req("GET", i % 2 ? "/meta" : "/cache");
  const Case cases[] = {
      // More than one read and more than one record: the TLS layer holds
      // requests that the socket no longer announces.
      {"many pipelined", {many}, 1000},
      {"keep-alive", {Req("GET", "/"), Req("HEAD", "/disk/test/big.txt"), Req("GET", "/meta")}, 3},
      {"large file", {Req("GET", "/disk/test/big.txt")}, 1},
      {"range", {Req("GET", "/disk/test/big.txt", "Range: bytes=70000-70100\r\n")}, 1},
      {"chunked multistatus", {Req("PROPFIND", "/disk/test/", "Depth: 1\r\n")}, 1},
      {"pipelined",
       {Req("GET", "/disk/test/big.txt") + Req("OPTIONS", "/disk/") + Req("GET", "/nothing-here")},
       3},
      {"unread body kept in step",
       {Req("POST", "/meta", "", std::string(70000, 'b')) + Req("GET", "/disk/test/index.html")},
       2},
      {"expect elsewhere", {Req("GET", "/", "Expect: something\r\n")}, 1},
      {"http/1.0 close", {"GET /disk/test/big.txt HTTP/1.0\r\n\r\n"}, 1},
      {"garbage", {"NOT HTTP AT ALL\r\n\r\n"}, 1},
      {"header too large", {huge}, 1},
      {"version 2.0", {"GET / HTTP/2.0\r\nHost: x\r\n\r\n"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own two connections, because some of the cases end theirs.
    Conn p(plain.port());
    TlsConn t(secure.port(), dir.Cert());
    ASSERT_TRUE(t.ok());
    std::string wantAll, gotAll;
    // Everything is sent before the first answer is read, so even the keep-alive requests may be
    // waiting at the server together.
    for (const std::string& r : c.requests) {
      p.Send(r);
      t.Send(r);
    }
    // A HEAD answer can announce a length without sending a body, so the reader must be told not
    // to wait for one. In the keep-alive case that is the second answer, index 1.
    bool head = c.name == "keep-alive";
    for (size_t i = 0; i < c.answers; ++i) {
      bool isHead = head && i == 1;
      wantAll += Normal(p.Read(isHead).raw);
      gotAll += Normal(t.Read(isHead).raw);
    }
    EXPECT_EQ(gotAll, wantAll);
    // What ends the connection ends both alike (the raw answers and
    // HTTP/1.0 close); the TLS one ends with its close alert.
    bool plainClosed = p.Closed(std::chrono::milliseconds(300));
    // The plain connection decides what is expected. If it closed within 300 ms, the TLS one gets
    // up to 3000 ms to do the same; if it stayed open, the TLS one must still be open after 300
    // ms.
    EXPECT_EQ(t.Closed(std::chrono::milliseconds(plainClosed ? 3000 : 300)), plainClosed);
    if (plainClosed) {
      EXPECT_TRUE(t.SawCloseNotify());
    }
  }
}

// Two connections are used: the first stores and replaces a file in both body framings, the second
// sends a body that the server does not take to its end.
TEST(Tls, ContinueChunkedUploadsAndLingeringClose) {
  TlsDir dir;
  Server s(dir.path(), {"-s"});
  TlsConn t(s.port(), dir.Cert());
  ASSERT_TRUE(t.ok());
  // No version was asked for, so this is what client and server settle on by themselves.
  EXPECT_EQ(t.Version(), "TLSv1.3");

  // Expect: 100-continue: the interim answer, then the body, then 201.
  std::string body = TlsDir::Big(40000);
  t.Send(
      "PUT /disk/test/c.txt HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: "
      "40000\r\n\r\n");
  Response interim = t.Read();
  // The whole raw text is compared, so the interim answer may carry no header fields.
  EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
  t.Send(body);
  EXPECT_EQ(t.Read().status, 201);

  // A chunked upload replaces it; reading it back on the same connection.
  std::string chunked;
  // The 40000 bytes become five chunks of 7000 and a last one of 5000. Sizes are written in
  // hexadecimal as the chunked format requires, here 1b58 and 1388.
  for (size_t i = 0; i < body.size(); i += 7000) {
    std::string part = body.substr(i, 7000);
    char size[16];
    snprintf(size, sizeof size, "%zx", part.size());
    chunked += std::string(size) + "\r\n" + part + "\r\n";
  }
  // The chunk of size 0 ends the body; without it the server would go on waiting for more.
  t.Send("PUT /disk/test/c.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
         chunked + "0\r\n\r\n");
  EXPECT_EQ(t.Read().status, 201);  // a replaced file is answered as a created one
  Response back = t.Do(Req("GET", "/disk/test/c.txt"));
  EXPECT_EQ(back.body, body);

  // A refused body larger than the server drains: the answer says close,
  // arrives whole while the client is still sending, and the end is clean.
  TlsConn l(s.port(), dir.Cert());
  ASSERT_TRUE(l.ok());
  // 10000000 bytes are announced and 600000 sent, so the body never ends and no later request
  // could be told apart from it. That is why the connection has to close after the answer.
  l.Send("POST /meta HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n" +
         std::string(600000, 'z'));
  Response refused = l.Read();
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "Meta handler not implemented yet\n");
  EXPECT_EQ(refused.Get("Connection"), "close");
  // Closing is checked before the close alert, since the alert is noted only once the client has
  // read up to it.
  EXPECT_TRUE(l.Closed(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(l.SawCloseNotify());
}

// Each client offers exactly one version, so a handshake succeeds only if the server takes that
// version. The two accepted ones must also serve a request.
TEST(Tls, SpeaksTls12And13Only) {
  TlsDir dir;
  Server s(dir.path(), {"-s"});
  struct Case {
    int version;
    std::string name;  // "" : refused
  };
  const Case cases[] = {{TLS1_3_VERSION, "TLSv1.3"},
                        {TLS1_2_VERSION, "TLSv1.2"},
                        {TLS1_1_VERSION, ""},
                        {TLS1_VERSION, ""}};
  // Counts the refused clients so that the log check below knows how many lines to wait for, two
  // with the present cases.
  size_t refused = 0;
  for (const Case& c : cases) {
    TlsConn t(s.port(), dir.Cert(), c.version);
    EXPECT_EQ(t.ok(), !c.name.empty()) << c.version;
    if (!t.ok()) {
      ++refused;
      continue;
    }
    EXPECT_EQ(t.Version(), c.name);
    EXPECT_EQ(t.Do(Req("GET", "/meta")).status, 200);
  }
  std::vector<std::string> log = LogLines(s.WaitStderrLines(refused));
  ASSERT_EQ(log.size(), refused);
  for (const std::string& l : log) EXPECT_TRUE(l.ends_with(": unsupported protocol")) << l;
}

TEST(Tls, RecordsWithoutARequestLeaveTheConnectionUsable) {
  TlsDir dir;
  Server s(dir.path(), {"-s"});
  TlsConn t(s.port(), dir.Cert());
  ASSERT_TRUE(t.ok());
  // A request comes first, so that the update meets a connection already waiting between two
  // requests.
  EXPECT_EQ(t.Do(Req("GET", "/meta")).status, 200);
  // The server wakes for the update, answers it with its own, and waits
  // for the next request as before.
  ASSERT_TRUE(t.KeyUpdate());
  EXPECT_FALSE(t.Closed(std::chrono::milliseconds(200)));
  EXPECT_EQ(t.Do(Req("GET", "/cache")).body, "Cache handler not implemented yet\n");
  // Two updates in a row with no request between them: the server has to take both without
  // treating either as the start of a request.
  ASSERT_TRUE(t.KeyUpdate());
  ASSERT_TRUE(t.KeyUpdate());
  EXPECT_EQ(t.Do(Req("GET", "/thumb")).body, "Thumb handler not implemented yet\n");
}

TEST(Tls, FailedHandshakesStayWithTheirConnection) {
  TlsDir dir;
  Server s(dir.path(), {"-s"});
  struct Case {
    std::string name, bytes, reason;  // reason "" : any text
  };
  // The length 10 is given because the text contains a zero byte; built from the bare literal, the
  // string would stop after three bytes.
  const Case cases[] = {
      {"plain http", Req("GET", "/"), "http request"},
      {"not a client hello", std::string("\x16\x03\x01\x00\x05hello", 10), ""},
      {"garbage record", std::string(300, '\x7f'), ""},
  };
  // The server's log grows over the whole test, so each case waits for one line more than the case
  // before and reads its own line from the end. The exact size check shows that a failed handshake
  // leaves one line, not several.
  size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn raw(s.port());
    raw.Send(c.bytes);
    raw.ReadToClose();  // whatever alert comes, then the end
    std::vector<std::string> log = LogLines(s.WaitStderrLines(++lines));
    ASSERT_EQ(log.size(), lines);
    std::smatch m;
    // The port in the message is the client's own and changes from run to run, so it is matched as
    // digits. The first group captures the reason.
    ASSERT_TRUE(std::regex_match(
        log.back(), m, std::regex(R"(http: TLS handshake error from 127\.0\.0\.1:\d+: (.+))")))
        << log.back();
    if (!c.reason.empty()) {
      EXPECT_EQ(m[1], c.reason);
    }
    // Another client is served meanwhile.
    TlsConn ok(s.port(), dir.Cert());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.Do(Req("GET", "/meta")).status, 200);
  }
  // A client that connects and leaves without a byte made no attempt.
  { Conn quiet(s.port()); }
  // This full exchange comes before the log is read, which gives the server time to deal with the
  // quiet client. The count must still be that of the three failed handshakes.
  TlsConn after(s.port(), dir.Cert());
  EXPECT_EQ(after.Do(Req("GET", "/cache")).status, 200);
  EXPECT_EQ(LogLines(s.Stderr()).size(), lines);
}

// Each case prepares a working folder, runs the server until it exits and compares both output
// streams in full. The expected paths repeat the folder as given on the command line, or ./config
// when -c is absent.
TEST(Tls, MissingOrMismatchedFilesEndStartUp) {
  TlsDir other;  // a second pair, for the mismatch
  struct Case {
    std::string name;
    std::function<void(TempDir&)> setUp;
    std::vector<std::string> args;
    std::string out, err;
  };
  // Writes a matching pair, which a case then spoils in one respect, so that the message can be
  // traced to that one change.
  auto pair = [](TempDir& d) { MakeCertificate(d.path() + "/config"); };
  const Case cases[] = {
      {"no files",
       [](TempDir&) {},
       {"-s"},
       "",
       "tls: ./config/cert.pem: no such file or directory\n"},
      {"no key",
       [&](TempDir& d) {
         pair(d);
         fs::remove(d.path() + "/config/key.pem");
       },
       {"-s"},
       "",
       "tls: ./config/key.pem: no such file or directory\n"},
      {"cert is a folder",
       [&](TempDir& d) {
         pair(d);
         fs::remove(d.path() + "/config/cert.pem");
         d.Mkdir("config/cert.pem");
       },
       {"-s"},
       "",
       "tls: ./config/cert.pem: is a directory\n"},
      {"cert not PEM",
       [&](TempDir& d) {
         pair(d);
         d.Write("config/cert.pem", "not a certificate\n");
       },
       {"-s"},
       "",
       "tls: ./config/cert.pem: no PEM certificate in it\n"},
      {"key not a key",
       [&](TempDir& d) {
         pair(d);
         // The certificate is copied over the key, so the file is valid PEM and yet holds no
         // private key.
         fs::copy_file(d.path() + "/config/cert.pem", d.path() + "/config/key.pem",
                       fs::copy_options::overwrite_existing);
       },
       {"-s"},
       "",
       "tls: ./config/key.pem: no PEM private key in it\n"},
      {"key of another pair",
       [&](TempDir& d) {
         pair(d);
         // This key is well formed but belongs to the pair in the other folder, so the fault shows
         // only when key and certificate are compared.
         fs::copy_file(other.path() + "/config/key.pem", d.path() + "/config/key.pem",
                       fs::copy_options::overwrite_existing);
       },
       {"-s"},
       "",
       "tls: ./config/key.pem does not match ./config/cert.pem\n"},
      {"encrypted key",
       [&](TempDir& d) {
         pair(d);
         std::string k = d.path() + "/config/key.pem";
         // The encrypted key is written beside the original and then moved over it, so openssl
         // does not write to the file it is reading. ASSERT_EQ leaves the lambda only; the case
         // itself runs on.
         ASSERT_EQ(Shell("openssl pkey -in '" + k + "' -aes128 -passout pass:secret -out '" + k +
                         ".enc' && mv '" + k + ".enc' '" + k + "'")
                       .status,
                   0);
       },
       {"-s"},
       "",
       "tls: ./config/key.pem: the key is encrypted; a key without a passphrase is needed\n"},
      {"another folder",
       [&](TempDir& d) { d.Mkdir("elsewhere"); },
       {"-s", "-c", "elsewhere/"},
       "",
       "tls: elsewhere/cert.pem: no such file or directory\n"},
      {"config is a file",
       [&](TempDir& d) { d.Write("conf.txt", "x"); },
       {"-s", "-c", "conf.txt"},
       "",
       "tls: conf.txt/cert.pem: not a directory\n"},
      {"folder made now",
       [&](TempDir&) {},
       {"-s", "-c", "fresh"},
       "Config folder does not exist. Creating folder at fresh\n",
       "tls: fresh/cert.pem: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new folder, so a file removed or replaced by one cannot affect the next.
    TempDir d;
    d.Write("web/index.html", "x");
    d.Write("mod/m", "x");
    d.Mkdir("config");
    c.setUp(d);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-p", "0"});
    RunResult r = RunToExit(d.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // Nothing listened: the start-up line never came.
    EXPECT_EQ(r.out, kProd + c.out);
    // An error about a key file must not quote the key itself.
    EXPECT_EQ(r.err.find("PRIVATE KEY"), std::string::npos);
  }
}

// Holds a thousand handshaken connections open at once and checks that a new client is still
// served and that the idle ones still answer.
TEST(Tls, ThousandIdleConnectionsStayOpenWhileAnotherIsServed) {
  constexpr int kIdle = 1000;
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // Each idle connection costs this process a descriptor; the further 200 leave room for
  // everything else that is open.
  rlim_t want = kIdle + 200;
  if (rl.rlim_cur < want) {
    // The soft limit can go no higher than the hard one. With a hard limit of 1024 it ends there,
    // below the 1200 wanted, and the test is skipped. This happens before the server starts
    // because a new process inherits the limits.
    rl.rlim_cur = std::min(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < want) GTEST_SKIP() << "descriptor limit too low";

  TlsDir dir;
  Server s(dir.path(), {"-s"});
  std::vector<std::unique_ptr<TlsConn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto c = std::make_unique<TlsConn>(s.port(), dir.Cert());
    ASSERT_TRUE(c->ok()) << i;
    // Each connection completes one request first, so it idles between requests and not straight
    // after its handshake.
    ASSERT_EQ(c->Do(Req("GET", "/meta")).status, 200) << i;
    idle.push_back(std::move(c));
  }
  TlsConn other(s.port(), dir.Cert());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.Do(Req("GET", "/disk/test/big.txt")).body, TlsDir::Big(100000));
  // Steps of 97 take connections 0, 97 and so on up to 970, eleven samples spread over the whole
  // range.
  for (int i = 0; i < kIdle; i += 97) {
    Response r = idle[size_t(i)]->Do(Req("GET", "/thumb"));
    EXPECT_EQ(r.body, "Thumb handler not implemented yet\n") << i;
  }
}

}  // namespace
}  // namespace e2e
