// ResponseRecorder: a ResponseWriter that keeps what a handler sent, for
// tests of handlers without a server. It applies none of the server's
// transport rules (no Date, no sniffing, no Content-Length).
#pragma once

#include <string>

#include "platform/http/http.h"

namespace testing_support {

class ResponseRecorder : public http::ResponseWriter {
 public:
  http::Header& header() override { return wroteHeader ? sentHeader : pending; }
  void WriteHeader(int s) override {
    if (wroteHeader) return;
    wroteHeader = true;
    status = s;
    sentHeader = pending;
  }
  http::Error Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
    return {};
  }
  http::Error Flush() override { return {}; }
  bool WroteHeader() const override { return wroteHeader; }

  int status = 0;  // 0 until WriteHeader or Write
  bool wroteHeader = false;
  http::Header pending;     // header() before WriteHeader
  http::Header sentHeader;  // the headers as sent
  std::string body;
};

// A BodySource over a fixed string.
class StringBody : public http::BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  std::size_t Read(std::span<char> buf, http::Error*) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace testing_support
