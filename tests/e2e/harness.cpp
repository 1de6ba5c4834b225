/*
 * Starts the server binary as a child process, talks to it over loopback sockets and collects what
 * it prints. A Server spawns the process with its output sent to two log files, then polls until a
 * connection succeeds and /proc shows that the listening socket belongs to that very process. A
 * Conn gathers received bytes in one buffer, from which its readers cut responses, so bytes that
 * arrive early wait for the next read. Failures of the harness itself are mostly thrown as
 * exceptions, while process ends and time limits are often reported through return values.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The two hex numbers are joined without a separator: a file of 5 bytes modified exactly 1 s after
// the epoch gives 3b9aca00 and 5, so "3b9aca005" with the quotes.
std::string ETagOf(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return "";
  auto hex = [](int64_t v) {
    char b[32];
    // A time before 1970 is written as a sign and a magnitude, -255 as "-ff", not as the two's
    // complement digits a plain cast would print.
    if (v < 0)
      snprintf(b, sizeof b, "-%" PRIx64, uint64_t(-v));
    else
      snprintf(b, sizeof b, "%" PRIx64, uint64_t(v));
    return std::string(b);
  };
  int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return "\"" + hex(ns) + hex(st.st_size) + "\"";
}

std::string TokenOf(const Response& r) {
  std::string v = r.Get("Lock-Token");
  // Drops the first and last character whatever they are, so "<7>" gives "7"; the size test keeps
  // the subtraction from wrapping around on an empty value.
  return v.size() >= 2 ? v.substr(1, v.size() - 2) : "";
}

namespace {

// Reads errno as the failed call left it, so no call that may change errno can come between that
// call and this one.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// The command line is the wrapper's words, then the binary, then args. Its first word is used as a
// path without a search through PATH, which is why a wrapper needs an absolute one.
pid_t Spawn(const std::string& dir, const std::vector<std::string>& args, const std::string& out,
            const std::string& err, const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(TOLMFSD_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into the strings of argv, which must stay unchanged until the spawn; the
  // null pointer ends the list.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the child in the order they are added, so a relative log path would be
  // resolved inside dir.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Truncation matters when a server is started again with the same log names: what is read
  // afterwards comes from the latest attempt alone.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, which Fail reads.
    errno = rc;
    Fail("posix_spawn");
  }
  return pid;
}

// Gives the exit code, or -1 both for a death by signal and for a process killed here after the
// limit. Either way the child has been reaped on return.
int WaitStatus(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tolmfsd-e2e-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real name only after this call.
  if (!mkdtemp(tmpl.data())) Fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overloads report failures without throwing, as a destructor must not let an
  // exception out.
  std::error_code ec;
  // Tests may leave folders without permissions; give them back first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // A folder gets its permissions back before the iterator steps into it. Symbolic links are
    // left out because chmod follows them and would change a target that may lie outside the
    // folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view rel, std::string_view data) const {
  // rel must be relative: joining an absolute path would replace path_ altogether.
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o.write(data.data(), std::streamsize(data.size()));
  return p.string();
}

std::string TempDir::Mkdir(std::string_view rel) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p);
  return p.string();
}

RunResult RunToExit(const std::string& dir, const std::vector<std::string>& args,
                    std::chrono::seconds limit) {
  // The logs go to a folder of their own, so dir gains no files from the harness. They are read
  // before logs is destroyed at the return.
  TempDir logs;
  std::string out = logs.path() + "/out", err = logs.path() + "/err";
  pid_t pid = Spawn(dir, args, out, err);
  RunResult r;
  r.status = WaitStatus(pid, limit);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0, which lets the kernel pick a free one; getsockname then tells which. Once
  // the socket is closed another process may take it, hence the retries in the Server constructor.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("bind");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

Server::Server(const std::string& dir, std::vector<std::string> args, int port)
    : Server(dir, std::move(args), port, std::vector<std::string>{}) {}

std::unique_ptr<Server> Server::AsNobody(const std::string& dir) {
  // The user must be able to reach the folder and the server's own files.
  chmod(dir.c_str(), 0755);
  // setpriv changes the ids and then execs the server, so the spawned pid stays the server's own.
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Server>(new Server(
      dir, {}, 0,
      std::vector<std::string>{kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"}));
}

std::unique_ptr<Server> Server::Wrapped(const std::string& dir, std::vector<std::string> wrapper,
                                        std::vector<std::string> args) {
  // The wrapper must exec the server rather than fork it: readiness is judged by the sockets of
  // the spawned pid, and signals go to that pid too.
  return std::unique_ptr<Server>(new Server(dir, std::move(args), 0, std::move(wrapper)));
}

namespace {

// Whether process pid holds a socket listening on TCP port. A connection
// that is accepted proves only that someone listens: the port came from
// FreePort and was free a moment ago, but a server of another test may have
// been given it too, and then this one fails to bind.
bool listensOn(pid_t pid, int port) {
  // Collects the inodes of sockets listening on the port, then looks for one of them among the
  // descriptors of pid.
  std::vector<std::string> inodes;
  // An IPv6 socket that also accepts IPv4 connections is listed only in the second table.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      // The local address ends in the port in hex: "0100007F:1F90" is port 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  // With ec, a process that has gone yields an empty range and so the answer false, not an
  // exception.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(fd.path(), ec).string();
    for (const std::string& inode : inodes)
      if (target == "socket:[" + inode + "]") return true;
  }
  return false;
}

}  // namespace

Server::Server(const std::string& dir, std::vector<std::string> args, int port,
               std::vector<std::string> wrapper)
    : dir_(dir), port_(port) {
  const bool ownPort = port_ == 0;
  // The process id and this counter together keep the log names of servers apart, within one test
  // process and between several running at once.
  static int seq = 0;
  std::string base = fs::temp_directory_path().string() + "/tolmfsd-e2e-log-" +
                     std::to_string(getpid()) + "-" + std::to_string(seq++);
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  // A port of our choosing that another test took meanwhile: another one.
  for (int attempt = 0;; ++attempt) {
    // Copied afresh for each attempt, so the "-p" pair of a failed one is not passed again.
    std::vector<std::string> argv = args;
    if (ownPort) {
      port_ = FreePort();
      argv.push_back("-p");
      argv.push_back(std::to_string(port_));
    }
    pid_ = Spawn(dir, argv, outPath_, errPath_, wrapper);
    if (awaitListening()) return;
    const std::string err = ReadFile(errPath_);
    // Another try is made only when the port was picked here and the server found it taken, up to
    // four attempts in all (0 to 3). Any other early exit is thrown with the server's own error
    // text.
    if (!ownPort || attempt == 3 || err.find("address already in use") == std::string::npos)
      throw std::runtime_error("tolmfsd exited early: " + err);
  }
}

bool Server::awaitListening() {
  // Ready when a connection is accepted and the listener is this process's.
  for (int i = 0; i < 1000; i++) {
    // Each try uses a new socket, since one whose connect failed cannot be relied on for another.
    // With 10 ms between tries, the loop lasts at least 10 s before it gives up.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    if (rc == 0 && listensOn(pid_, port_)) return true;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // Marks the process as reaped. Its number may be reused, and kill with -1 would signal every
      // process the caller may reach, so the other methods test pid_ before they use it.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("tolmfsd did not start listening");
}

Server::~Server() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

std::string Server::Stdout() const {
  return ReadFile(outPath_);
}
void Server::Signal(int signo) const {
  if (pid_ > 0) kill(pid_, signo);
}

// Returns the raw wait status, unlike WaitStatus: an exit code of 1 comes back as 256. A second
// call finds the process already reaped and returns -1 at once.
int Server::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (waitpid(pid_, &st, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      st = -1;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
  return st;
}

std::string Server::Stderr() const {
  return ReadFile(errPath_);
}

// Counts newlines, so a line still being written does not count. After about 3 s the text is
// returned as it is, perhaps with fewer than n lines, so callers check the number themselves.
std::string Server::WaitStderrLines(size_t n) const {
  std::string s;
  for (int i = 0; i < 300; i++) {
    s = Stderr();
    if (size_t(std::count(s.begin(), s.end(), '\n')) >= n) break;
    std::this_thread::sleep_for(10ms);
  }
  return s;
}

std::string Response::Get(std::string_view name) const {
  // The sizes are compared first because strncasecmp looks at k.size() characters only; without
  // that, "Content" would match the start of a longer name.
  for (auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return "";
}

// Tells a header with an empty value from a missing one, which Get cannot.
bool Response::Has(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  return false;
}

Conn::Conn(int port, const std::string& source) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The source port stays 0, so the kernel chooses it and only the address is fixed.
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      Fail("bind " + source);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("connect");
}

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

void Conn::Send(std::string_view bytes) {
  SendBytes(bytes);
}

void Conn::SendBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error that Fail throws; otherwise
    // SIGPIPE could end the whole test process. A send may take only part of the bytes, and the
    // loop goes on with the rest.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("send");
    }
    bytes.remove_prefix(size_t(n));
  }
}

ssize_t Conn::RecvBytes(char* buf, size_t n) {
  return recv(fd_, buf, n, 0);
}

bool Conn::WaitReadable(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  // The end of the stream counts as readable too, so true does not promise data; the read that
  // follows tells.
  return poll(&p, 1, int(limit.count())) > 0;
}

bool Conn::Fill() {
  // The time limit applies to each wait, not to a whole response. Silence throws, while a close or
  // a receive error returns false and leaves the decision to the caller.
  if (!WaitReadable(timeout_)) throw std::runtime_error("timed out waiting for the server");
  char b[65536];
  ssize_t n = RecvBytes(b, sizeof b);
  if (n <= 0) return false;
  buf_.append(b, size_t(n));
  return true;
}

Response Conn::Read(bool headOnly) {
  Response r;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) throw std::runtime_error("connection closed before a response: " + buf_);
  std::string head = buf_.substr(0, end + 4);
  size_t pos = head.find("\r\n");
  r.statusLine = head.substr(0, pos);
  // In "HTTP/1.1 204 No Content" the code is the three characters from index 9, which needs a line
  // of at least 12.
  if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
  // pos stands on the line break before the next header. The last header's break begins at end,
  // which stops the loop, as it does at once when there are no headers.
  while (pos + 2 < end) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next - pos - 2);
    size_t colon = line.find(':');
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
    pos = next;
  }
  size_t consumed = end + 4;
  // These answers end with their head even when they carry a Content-Length; waiting for a body
  // would run into the time limit.
  bool noBody = headOnly || r.status == 304 || r.status == 204 || r.status / 100 == 1;
  if (!noBody) {
    if (r.Get("Transfer-Encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n", consumed)) == std::string::npos)
          if (!Fill()) throw std::runtime_error("closed inside a chunk size");
        // stoul stops at the first character that is not a hex digit, so a chunk extension after
        // the size is ignored.
        size_t len = std::stoul(buf_.substr(consumed, le - consumed), nullptr, 16);
        while (buf_.size() < le + 2 + len + 2)
          if (!Fill()) throw std::runtime_error("closed inside a chunk");
        r.body.append(buf_, le + 2, len);
        // Skips the size line, the data and the break after it: for "5\r\nhello\r\n" at 0, le is 1
        // and consumed becomes 1 + 2 + 5 + 2 = 10. The final chunk of size 0 is passed the same
        // way.
        consumed = le + 2 + len + 2;
        if (len == 0) break;
      }
    } else if (r.Has("Content-Length")) {
      size_t len = std::stoul(r.Get("Content-Length"));
      while (buf_.size() < consumed + len)
        if (!Fill()) throw std::runtime_error("closed inside a body");
      r.body = buf_.substr(consumed, len);
      consumed += len;
    } else {
      // Without a length the body runs until the connection closes, so everything received belongs
      // to it.
      while (Fill()) {
      }
      r.body = buf_.substr(consumed);
      consumed = buf_.size();
    }
  }
  r.raw = buf_.substr(0, consumed);
  // Removes this response only; bytes of a following one stay for the next Read.
  buf_.erase(0, consumed);
  return r;
}

Response Conn::Do(std::string_view request, bool headOnly) {
  // Answers come back in the order of the requests, so one left unread from an earlier Send would
  // be returned here instead.
  Send(request);
  return Read(headOnly);
}

void Conn::Stream(std::string* head, const std::function<bool(std::string_view)>& sink) {
  size_t end;
  // If the connection closes before the head is complete, *head is left unchanged and sink is not
  // called.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) return;
  *head = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  StreamMore(sink);
}

void Conn::StreamMore(const std::function<bool(std::string_view)>& sink) {
  for (;;) {
    if (!buf_.empty()) {
      // The sink gets the bytes as received, chunk sizes included, and the view is valid only
      // during the call. No length is looked at, so on a connection that stays open the sink must
      // return false at the end of the body, or Fill times out and throws.
      bool more = sink(buf_);
      buf_.clear();
      if (!more) return;
    }
    if (!Fill()) return;
  }
}

std::string Conn::ReadToClose(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The limit covers the whole call, so each wait gets only what is left of it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(left)) break;
    char b[65536];
    ssize_t n = RecvBytes(b, sizeof b);
    if (n <= 0) break;
    buf_.append(b, size_t(n));
  }
  std::string out;
  // Hands over bytes buffered earlier as well and empties the buffer, whether the connection
  // closed or the limit passed.
  out.swap(buf_);
  return out;
}

bool Conn::Closed(std::chrono::milliseconds wait) {
  // Buffered bytes that nobody has read yet give false without a look at the socket.
  if (!buf_.empty() || !WaitReadable(wait)) return false;
  char b[4096];
  ssize_t n = RecvBytes(b, sizeof b);
  if (n > 0) buf_.append(b, size_t(n));  // not the end: kept for the next read
  return n == 0;
}

std::string Req(std::string_view method, std::string_view target, std::string_view headers,
                std::string_view body) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  // Each extra header must bring its own "\r\n"; the blank line that ends the head is added below.
  r.append(headers);
  if (!body.empty())
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  r.append("\r\n").append(body);
  return r;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline still counts, while a final newline adds no empty line:
    // "a\n\nb\n" gives "a", "" and "b".
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> LogLines(std::string_view text) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  for (auto& l : Lines(text)) {
    std::smatch m;
    // The pattern is anchored at the start, so a date further along in a line does not count as
    // its prefix.
    if (std::regex_search(l, m, prefix))
      out.push_back(l.substr(m.length(0)));
    else
      out.push_back("!!" + l);
  }
  return out;
}

}  // namespace e2e
