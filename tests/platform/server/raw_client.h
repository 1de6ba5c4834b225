// A raw HTTP/1.x client for the server tests: it writes bytes exactly as
// given and reads answers exactly as sent, framing included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace servertest {

struct Answer {
  std::string raw;  // every byte of the answer, Date value replaced by "<date>"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent
  std::string body;                                         // de-chunked
  bool Has(std::string_view name) const;
  std::string Get(std::string_view name) const;  // "" when absent
};

class RawConn {
 public:
  // Connects to host ("127.0.0.1" or "::1") on port; fails the test when it cannot.
  RawConn(const char* host, int port);
  explicit RawConn(int port) : RawConn("127.0.0.1", port) {}
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Send(std::string_view bytes);
  // Reads one answer; head: the request was HEAD (no body follows).
  // A failed read gives status 0.
  Answer Read(bool head = false);
  // Reads exactly n bytes (fewer when the connection ends).
  std::string ReadExactly(std::size_t n);
  // Whether the server closed the connection (reads until end of stream;
  // true only when no further byte arrives).
  bool ClosedByServer();
  // Whether bytes are waiting to be read right now.
  bool Pending();
  void CloseWrite();

 private:
  bool fill();  // reads more into in_; false at end of stream or failure
  std::string takeLine();
  int fd_ = -1;
  std::string in_;
};

// Sends one request and reads its answer on a fresh connection.
Answer RoundTrip(int port, std::string_view request, bool head = false);

}  // namespace servertest
