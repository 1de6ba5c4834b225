/*
 * Sends raw request bytes over a blocking socket and takes the answers apart without hiding how
 * they were framed. Received bytes gather in in_, from which takeLine and ReadExactly cut what
 * they need. What lies beyond one answer stays there for the next Read, so pipelined answers come
 * out in order. No read here has a time limit: it waits for bytes, the end or an error.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>

namespace servertest {

bool Answer::Has(std::string_view name) const {
  for (const auto& f : fields)
    if (strcasecmp(f.first.c_str(), std::string(name).c_str()) == 0) return true;
  return false;
}

// The first field of that name wins. A missing field and an empty one both give "", which Has can
// tell apart.
std::string Answer::Get(std::string_view name) const {
  for (const auto& f : fields)
    if (strcasecmp(f.first.c_str(), std::string(name).c_str()) == 0) return f.second;
  return "";
}

RawConn::RawConn(const char* host, int port) {
  sockaddr_storage ss{};
  socklen_t len;
  // A colon marks an IPv6 address. The host must be numeric, as inet_pton looks up no names.
  if (std::strchr(host, ':')) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, host, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host, &a->sin_addr);
    len = sizeof *a;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ADD_FAILURE() << "connect " << host << ":" << port << ": " << std::strerror(errno);
    if (fd >= 0) close(fd);
    return;
  }
  fd_ = fd;
}

RawConn::~RawConn() {
  if (fd_ >= 0) close(fd_);
}

void RawConn::Send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error instead of a SIGPIPE that
    // would kill the test process.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(std::size_t(n));
  }
}

void RawConn::CloseWrite() {
  shutdown(fd_, SHUT_WR);
}

// Appends what one recv yields; false means the end or an error alike.
bool RawConn::fill() {
  if (fd_ < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in_.append(buf, std::size_t(n));
    return true;
  }
}

// The line keeps its CRLF, so a blank line is "\r\n" and "" means that the connection ended first.
std::string RawConn::takeLine() {
  std::size_t eol;
  while ((eol = in_.find("\r\n")) == std::string::npos)
    if (!fill()) return std::string();
  std::string line = in_.substr(0, eol + 2);
  in_.erase(0, eol + 2);
  return line;
}

std::string RawConn::ReadExactly(std::size_t n) {
  while (in_.size() < n)
    if (!fill()) break;
  std::string out = in_.substr(0, n);
  in_.erase(0, out.size());
  return out;
}

Answer RawConn::Read(bool head) {
  Answer a;
  std::string line = takeLine();
  // Twelve bytes are the nine of "HTTP/1.1 " and a three-digit status.
  if (line.size() < 12 || line.compare(0, 9, "HTTP/1.1 ") != 0) return a;
  a.raw = line;
  a.status = std::stoi(line.substr(9, 3));
  for (;;) {
    line = takeLine();
    if (line.empty()) return Answer{};
    a.raw += line;
    if (line == "\r\n") break;
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // Skips the colon and one space and drops the CRLF: in "Host: t\r\n", 9 bytes with the colon
    // at 4, one byte from 6 is left.
    std::string value = line.substr(colon + 2, line.size() - colon - 4);
    a.fields.emplace_back(name, value);
  }
  // The date changes between runs; a fixed text lets tests compare raw whole.
  a.raw = std::regex_replace(a.raw, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: <date>\r\n");
  bool noBody = head || (a.status >= 100 && a.status < 200) || a.status == 204 || a.status == 304;
  if (noBody) return a;
  if (a.Has("Content-Length")) {
    a.body = ReadExactly(std::stoul(a.Get("Content-Length")));
    a.raw += a.body;
  } else if (a.Get("Transfer-Encoding") == "chunked") {
    for (;;) {
      line = takeLine();
      a.raw += line;
      std::size_t size = std::stoul(line, nullptr, 16);
      // The two extra bytes are the CRLF after the data or, after the zero chunk, the blank line
      // ending the body.
      std::string data = ReadExactly(size + 2);
      a.raw += data;
      if (size == 0) break;
      a.body += data.substr(0, size);
    }
  } else {
    // With neither length nor chunks, the body lasts until the connection ends.
    while (fill()) {
    }
    a.body = in_;
    a.raw += in_;
    in_.clear();
  }
  return a;
}

bool RawConn::ClosedByServer() {
  // Bytes still buffered mean the server sent more than the test has read.
  if (!in_.empty()) return false;
  char c;
  for (;;) {
    ssize_t n = recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n <= 0;
  }
}

bool RawConn::Pending() {
  if (!in_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  // A timeout of 0 only looks, without waiting; an end of the connection counts as pending too.
  return poll(&p, 1, 0) > 0;
}

Answer RoundTrip(int port, std::string_view request, bool head) {
  RawConn c(port);
  c.Send(request);
  return c.Read(head);
}

}  // namespace servertest
