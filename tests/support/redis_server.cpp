/*
 * Runs a redis-server child process for a test and controls it with signals, a PING probe and
 * redis-cli. The constructor makes a temporary folder and picks a port, then launch() spawns the
 * server and waits until it answers. The folder and port stay the same from then on, so a server
 * that was stopped and started again is found at the same address. The methods share pid_: it is
 * above 0 while there is a child to signal or reap, and -1 otherwise.
 */
#include "tests/support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

using namespace std::chrono_literals;

constexpr const char* kServer = "/usr/bin/redis-server";
constexpr const char* kCli = "/usr/bin/redis-cli";

// The zeroed sin_port asks the kernel to choose a port, and getsockname reads back which one. The
// socket is closed again so that the server can bind that port itself.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Whether a PING on the port is answered with PONG within a moment.
bool pongs(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      write(fd, "PING\r\n", 6) == 6) {
    struct pollfd p = {fd, POLLIN, 0};
    char buf[16] = {};
    // The wait ends after 200 ms, so a server that accepts but does not answer counts as not
    // ready. Reading one byte less than the buffer holds keeps the final zero that
    // std::string(buf) needs.
    ok = poll(&p, 1, 200) == 1 && read(fd, buf, sizeof buf - 1) > 0 &&
         std::string(buf).starts_with("+PONG");
  }
  close(fd);
  return ok;
}

}  // namespace

bool RedisServer::Available() {
  return access(kServer, X_OK) == 0 && access(kCli, X_OK) == 0;
}

RedisServer::RedisServer(bool appendOnly) : appendOnly_(appendOnly) {
  char tmpl[] = "/tmp/tolmfs-redis-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  // A free port may be taken by another test between the probe and the
  // bind; then the server exits, and another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    if (launch()) return;
  }
  // A constructor that throws gets no destructor call, so the folder is removed here.
  std::filesystem::remove_all(dir_);
  throw std::runtime_error("redis-server did not come to answer");
}

RedisServer::~RedisServer() {
  // A process held by SIGSTOP does not act on SIGTERM until it continues, so without this the
  // waitpid in Stop() would block on a paused server.
  Resume();
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string RedisServer::Url() const {
  return "redis://127.0.0.1:" + std::to_string(port_) + "/0";
}

bool RedisServer::launch() {
  const std::string port = std::to_string(port_);
  std::vector<std::string> args = {kServer,
                                   "--port",
                                   port,
                                   "--bind",
                                   "127.0.0.1",
                                   "--dir",
                                   dir_,
                                   "--save",
                                   "",
                                   "--appendonly",
                                   appendOnly_ ? "yes" : "no",
                                   "--appendfsync",
                                   "always",
                                   "--daemonize",
                                   "no",
                                   "--unixsocket",
                                   SocketPath(),
                                   "--unixsocketperm",
                                   "700",
                                   "--logfile",
                                   dir_ + "/redis.log"};
  // These pointers lead into the strings of args, which must stay alive and unchanged until the
  // spawn.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, kServer, nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return false;
  }
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until;) {
    if (pongs(port_)) return true;
    int status;
    // An early exit, as when the port is taken, ends the wait at once instead of after 10 seconds.
    // The child is reaped here, so pid_ is cleared to keep later signals from a reused number.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  Stop();
  return false;
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Does nothing while a child is running. Otherwise it retries on the same port_, because a Url()
// already handed out must remain valid.
void RedisServer::Start() {
  if (pid_ > 0) return;
  // The port was ours a moment ago; it may take a moment to be free again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (launch()) return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("redis-server did not come back on its port");
}

void RedisServer::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

// The command goes through the shell, so args needs shell quoting. Only standard output is
// returned, and the result is empty if popen fails.
std::string RedisServer::Cli(const std::string& args) const {
  std::string cmd = std::string(kCli) + " -p " + std::to_string(port_) + " " + args;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace testsupport
