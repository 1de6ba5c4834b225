// One server for the whole test binary, on a port of its own, serving the
// test handler below (by path):
//   /hello          "hello\n"
//   /big?n=N&w=W    N bytes "a".."z" repeating, in writes of W bytes (W=N by default)
//   /echo           reads the whole body, answers "N:" and the body
//   /info           the request as the handler saw it, one field per line
//   /fields         sets names in odd cases and writes nothing
//   /status?c=C     WriteHeader(C), nothing written
//   /nothing        returns at once
//   /html           an HTML start without Content-Type
//   /flush          "one", Flush, "two"
//   /ignore         answers without reading the body
//   /gate           tells the test it runs, waits for the test, then reads the body
//   /throw          throws std::runtime_error("boom")
//   /file?o=O&n=N   SendFile of N bytes from offset O of FileBytes()
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/server/server.h"
#include "platform/server/tls.h"

namespace servertest {

int TestPort();

// Starts another server for the rest of the test binary, serving handler
// with the given number of event loops (0: as many as the server picks);
// returns its port.
int StartServer(http::Handler handler, unsigned loops);
// The same with TLS and the given waiting limits, and limits of what all
// clients together may hold.
int StartServer(http::Handler handler, unsigned loops, std::shared_ptr<const http::TlsConfig> tls,
                const http::Timeouts& timeouts, const http::Limits& limits = {});

// The test handler, for servers of other settings.
http::Handler TestHandler();

// A self-signed certificate and key (made once per test binary with the
// openssl command) and their files.
std::shared_ptr<const http::TlsConfig> TestTls();
const std::string& TestCertFile();

// The bytes of the file /file sends from.
const std::string& FileBytes();

// The /big body of n bytes.
std::string BigBody(std::size_t n);

// The handshake of /gate: the handler sets entered, then waits for release.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
};
// Arms the gate the next /gate request uses.
std::shared_ptr<Gate> ArmGate();

// Standard error (where the logger writes) caught in a file for a scope.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // The lines so far, each without its date prefix.
  std::vector<std::string> Lines();
  // Waits until at least n lines were written, or a few seconds passed.
  std::vector<std::string> WaitLines(std::size_t n);

 private:
  int fd_, saved_;
  std::string name_;
};

// A blocking TCP connection to 127.0.0.1:port; rcvbuf > 0 sets the receive
// buffer first (a client that reads slowly).
int ConnectTo(int port, int rcvbuf = 0);

// Sends every byte (stops when the connection fails).
void SendAll(int fd, std::string_view bytes);

// Reads until the server ends the connection; false when it did not
// within the limit. *got receives what was read.
bool EndsWithin(int fd, std::chrono::milliseconds limit, std::string* got = nullptr);

}  // namespace servertest
