// End-to-end harness: runs the built tolmfsd binary in a temporary folder of
// its own (with web/ and mod/), speaks raw HTTP to it over loopback, and
// reads what it wrote to standard output and standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// A temporary folder, removed with everything below it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file (parents created), returns its absolute path.
  std::string Write(std::string_view rel, std::string_view data) const;
  std::string Mkdir(std::string_view rel) const;

 private:
  std::string path_;
};

// The outcome of a finished process.
struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out, err;
};

// Runs the binary with args in dir and waits for it to exit.
RunResult RunToExit(const std::string& dir, const std::vector<std::string>& args,
                    std::chrono::seconds limit = std::chrono::seconds(20));

// A free TCP port on loopback (bound and released).
int FreePort();

// A running server; killed on destruction.
class Server {
 public:
  // Starts tolmfsd in dir with args plus "-p PORT" (a free port); when
  // port is given, args choose the port themselves and port is where the
  // server is expected. Waits until it answers on the port.
  Server(const std::string& dir, std::vector<std::string> args = {}, int port = 0);
  // The same, run as the unprivileged user "nobody" (tests run as root,
  // for whom no permission is ever refused).
  static std::unique_ptr<Server> AsNobody(const std::string& dir);
  // The same, run through a wrapper command that sets the process up and
  // execs the rest (taskset, prlimit; named by absolute path), with args
  // and a free port.
  static std::unique_ptr<Server> Wrapped(const std::string& dir, std::vector<std::string> wrapper,
                                         std::vector<std::string> args = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Sends the process a signal.
  void Signal(int signo) const;
  // Waits for the process to end and returns its wait status (waitpid);
  // past the limit it is killed and -1 returned.
  int WaitExit(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
  // What the server wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until stderr holds at least n lines (the request log is written
  // after the answer), or a few seconds pass.
  std::string WaitStderrLines(size_t n) const;

 private:
  Server(const std::string& dir, std::vector<std::string> args, int port,
         std::vector<std::string> wrapper);
  // Whether the started process came to listen on port_ (false: it exited);
  // throws when it does neither in time.
  bool awaitListening();
  std::string dir_, outPath_, errPath_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One parsed HTTP response.
struct Response {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;                                          // de-chunked
  bool chunked = false;
  std::string raw;  // the bytes of this response as received
  // The first value of a header (case-insensitive), "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// A client connection to 127.0.0.1:port, from the loopback address source
// when one is given ("127.0.0.2").
class Conn {
 public:
  explicit Conn(int port, const std::string& source = "");
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Send(std::string_view bytes);
  // Reads one response; headOnly for answers to HEAD (no body follows).
  Response Read(bool headOnly = false);
  // Sends a request and reads its response.
  Response Do(std::string_view request, bool headOnly = false);
  // Reads one response's head into *head and hands its body to sink piece
  // by piece, without keeping it, until sink returns false or the
  // connection closes.
  void Stream(std::string* head, const std::function<bool(std::string_view)>& sink);
  // Goes on handing the body that Stream stopped reading to sink.
  void StreamMore(const std::function<bool(std::string_view)>& sink);
  // Reads until the server closes the connection (or the limit passes).
  std::string ReadToClose(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Whether the server has closed the connection (reads nothing more).
  bool Closed(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  // How long a read waits for the server before it gives up (10 s).
  void SetTimeout(std::chrono::milliseconds limit) { timeout_ = limit; }

 protected:
  int fd() const { return fd_; }
  // The byte level, which a TLS client replaces: sends every byte; reads
  // what has come (0 at the end of the stream); waits until a read would
  // not block (false when the wait timed out).
  virtual void SendBytes(std::string_view bytes);
  virtual ssize_t RecvBytes(char* buf, size_t n);
  virtual bool WaitReadable(std::chrono::milliseconds limit);

 private:
  bool Fill();  // reads more bytes into buf_; false on close
  int fd_ = -1;
  std::string buf_;
  std::chrono::milliseconds timeout_{10000};
};

// "METHOD target HTTP/1.1\r\nHost: x\r\n" + extra headers + body with its length.
std::string Req(std::string_view method, std::string_view target, std::string_view headers = "",
                std::string_view body = "");

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// The entity tag the server gives a local file: its nanosecond
// modification time and its size in lowercase hex; "" when it has none.
std::string ETagOf(const std::string& file);

// The token of a LOCK answer's Lock-Token header "<N>"; "" without one.
std::string TokenOf(const Response& r);

// The lines of text, without their newlines.
std::vector<std::string> Lines(std::string_view text);

// Lines of the standard logger with their date and time prefix checked and
// removed ("YYYY/MM/DD HH:MM:SS "); a line without the prefix is kept whole
// and prefixed with "!!" so a comparison fails visibly.
std::vector<std::string> LogLines(std::string_view text);

}  // namespace e2e
