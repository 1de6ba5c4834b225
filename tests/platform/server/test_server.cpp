/*
 * Runs HTTP servers inside the test process and gives tests the client side to probe them. One
 * handler function picks its action from the path and its options from the query; StartServer puts
 * a handler behind a listener served on a detached thread. The port, file contents, descriptor and
 * certificate are static locals, made on first use and then shared. The gate is the one piece of
 * state handed from test to handler: ArmGate must run before the /gate request is sent.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/server/server.h"

namespace servertest {

namespace {

// Returns the first match, without percent-decoding; an absent and an empty parameter both give
// "". The size test guards the index, and the '=' test keeps "c" from matching "cl=1".
std::string param(const http::Request& r, std::string_view name) {
  std::string_view q = r.query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    if (kv.starts_with(name) && kv.size() > name.size() && kv[name.size()] == '=')
      return std::string(kv.substr(name.size() + 1));
    // Needed before the step below: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

long num(const http::Request& r, std::string_view name, long dflt) {
  std::string v = param(r, name);
  return v.empty() ? dflt : std::atol(v.c_str());
}

// A read error ends the loop just as the end of the body does, so the result may be short. Bytes
// are appended before the check, which keeps those that arrive together with an error.
std::string readAll(http::Request& r) {
  std::string out;
  char buf[1000];  // smaller than the bodies sent, so reads are many
  for (;;) {
    http::Error err;
    std::size_t n = r.Read(buf, &err);
    out.append(buf, n);
    if (n == 0 || err) return out;
  }
}

std::mutex gateMu;
std::shared_ptr<Gate> gate;

// Unlinking at once removes the name while the open descriptor keeps the file alive, so nothing is
// left behind when the process ends.
int fileFd() {
  static int fd = [] {
    char name[] = "/tmp/server_test_XXXXXX";
    int f = mkstemp(name);
    unlink(name);
    const std::string& data = FileBytes();
    if (write(f, data.data(), data.size()) != ssize_t(data.size())) std::abort();
    return f;
  }();
  return fd;
}

void handle(http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.path;
  if (p == "/hello") {
    w.Write("hello\n");
  } else if (p == "/big") {
    std::string body = BigBody(std::size_t(num(r, "n", 0)));
    // The last write may be shorter: n=10&w=4 writes 4, 4 and 2 bytes. With n above 0, w must be
    // above 0 too, or i would not advance.
    std::size_t step = std::size_t(num(r, "w", long(body.size())));
    if (num(r, "cl", 0) != 0) w.header().Set("Content-Length", std::to_string(body.size()));
    for (std::size_t i = 0; i < body.size(); i += step)
      w.Write(std::string_view(body).substr(i, step));
  } else if (p == "/echo") {
    std::string body = readAll(r);
    w.Write(std::to_string(body.size()) + ":" + body);
  } else if (p.starts_with("/info")) {
    std::string out =
        "method=" + r.method + "\ntarget=" + r.target + "\nrawPath=" + r.rawPath +
        "\npath=" + r.path + "\nquery=" + r.query + "\nhasQuery=" + std::to_string(r.hasQuery) +
        "\nproto=" + std::to_string(r.protoMinor) + "\nhost=" + r.host +
        "\nremote=" + r.remoteAddr + "\nlength=" + std::to_string(r.contentLength) + "\n";
    for (const auto& [k, v] : r.header.Fields())
      out += "field " + std::string(k) + "=" + std::string(v) + "\n";
    w.header().Set("Content-Type", "text/plain");
    w.Write(out);
  } else if (p == "/fields") {
    w.header().Set("x-lower-case", "1");
    w.header().Set("ETag", "\"e\"");
    w.header().Set("DAV", "1, 2");
    // Written out raw, the line breaks in this name and in the value below would start new header
    // lines, such as a separate "Injected" field.
    w.header().Set("Bad\r\nName", "dropped");
    w.header().Set("X-Split", "a\r\nInjected: yes");
  } else if (p == "/status") {
    w.WriteHeader(int(num(r, "c", 200)));
  } else if (p == "/nothing") {
  } else if (p == "/html") {
    w.Write("<html><body>hi");
  } else if (p == "/flush") {
    w.Write("one");
    w.Flush();
    w.Write("two");
  } else if (p == "/ignore") {
    w.Write("ignored\n");
  } else if (p == "/gate") {
    std::shared_ptr<Gate> g;
    {
      std::lock_guard lock(gateMu);
      // Moving the gate out lets each armed gate serve one request. The lock is released before
      // the wait, so a test can call ArmGate while this handler is held; setting entered first
      // tells the test that the handler runs.
      g = std::move(gate);
    }
    g->entered.set_value();
    g->release.get_future().wait();
    std::string body = readAll(r);
    w.Write("gate " + body);
  } else if (p == "/throw") {
    throw std::runtime_error("boom");
  } else if (p == "/file") {
    http::Error err = w.SendFile(fileFd(), num(r, "o", 0), num(r, "n", 0));
    if (err) throw std::runtime_error(err.Text());
  } else {
    w.WriteHeader(404);
  }
}

}  // namespace

const std::string& FileBytes() {
  static const std::string data = [] {
    std::string s;
    // Each run of 26 letters is shifted by one (i=0 gives 'A', i=26 gives 'B'), so a wrong offset
    // shows even when it is off by 26; the pattern repeats after 676 bytes.
    for (int i = 0; i < 1000000; ++i) s += char('A' + (i * 7 + i / 26) % 26);
    return s;
  }();
  return data;
}

std::string BigBody(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

std::shared_ptr<Gate> ArmGate() {
  std::lock_guard lock(gateMu);
  gate = std::make_shared<Gate>();
  return gate;
}

int StartServer(http::Handler handler, unsigned loops) {
  return StartServer(std::move(handler), loops, nullptr, {});
}

int StartServer(http::Handler handler, unsigned loops, std::shared_ptr<const http::TlsConfig> tls,
                const http::Timeouts& timeouts, const http::Limits& limits) {
  http::Error err;
  // Kept for the whole binary: serving threads run until the process ends.
  http::Listener* l = http::Listener::Listen(":0", &err).release();
  if (!l) std::abort();
  // The settings are made before the thread starts, so Serve begins with all of them in place.
  l->SetLoops(loops);
  l->SetTls(std::move(tls));
  l->SetTimeouts(timeouts);
  l->SetLimits(limits);
  std::thread([l, h = std::move(handler)]() mutable { l->Serve(std::move(h)); }).detach();
  return l->Port();
}

http::Handler TestHandler() {
  return handle;
}

namespace {
std::string certFolder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/server_test_tls_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    std::string f = tmpl;
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
        f + "/key.pem -out " + f + "/cert.pem 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return f;
  }();
  return folder;
}
}  // namespace

const std::string& TestCertFile() {
  static const std::string file = certFolder() + "/cert.pem";
  return file;
}

std::shared_ptr<const http::TlsConfig> TestTls() {
  static std::shared_ptr<const http::TlsConfig> tls = [] {
    http::Error err;
    auto t = http::TlsConfig::Load(TestCertFile(), certFolder() + "/key.pem", &err);
    if (!t) std::abort();
    return t;
  }();
  return tls;
}

int TestPort() {
  static int port = StartServer(handle, 0);
  return port;
}

// Redirects descriptor 2 for the whole process, so output of the server threads is caught too. The
// flush sends text already buffered to the old target, and saved_ keeps that target for the
// destructor.
StderrCapture::StderrCapture() {
  char name[] = "/tmp/server_test_log_XXXXXX";
  fd_ = mkstemp(name);
  name_ = name;
  fflush(stderr);
  saved_ = dup(2);
  dup2(fd_, 2);
}

StderrCapture::~StderrCapture() {
  dup2(saved_, 2);
  close(saved_);
  close(fd_);
  unlink(name_.c_str());
}

std::vector<std::string> StderrCapture::Lines() {
  std::ifstream in(name_);
  std::vector<std::string> out;
  // Drops the first 20 characters as the prefix; a line no longer than that is kept whole and
  // marked "!!".
  for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : "!!" + l);
  return out;
}

std::vector<std::string> StderrCapture::WaitLines(std::size_t n) {
  for (int i = 0; i < 300; ++i) {
    auto l = Lines();
    if (l.size() >= n) return l;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Lines();
}

int ConnectTo(int port, int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because the TCP handshake settles the window scale from the buffer size.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes. MSG_NOSIGNAL turns a broken connection into an error
    // return instead of a SIGPIPE that would end the test binary.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(std::size_t(n));
  }
}

// The limit covers the whole call: the time left is worked out anew each round, so a server that
// trickles bytes cannot extend it. A receive error, such as a reset, counts as an end as well.
bool EndsWithin(int fd, std::chrono::milliseconds limit, std::string* got) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
    char b[65536];
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return true;
    if (got) got->append(b, std::size_t(n));
  }
}

}  // namespace servertest
