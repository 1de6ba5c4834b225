// Helpers for tests of the static-content responder and the page server:
// requests made from a target and headers, a recorder that notes SendFile
// calls, content sources over strings (with faults on demand), and a
// temporary folder.
#pragma once

#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

// recorder.h names the error type as platform::Error, which content.h hides
// behind the function of that name: it must come first.
#include "tests/support/recorder.h"
// (keep this order)
#include "platform/static/content.h"

namespace testing_support {

// A request with its own (empty) body, so it can be built in one line.
struct TestRequest : http::Request {
  TestRequest(std::string m, std::string t,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    method = std::move(m);
    target = t;
    std::size_t q = t.find('?');
    rawPath = t.substr(0, q);
    hasQuery = q != std::string::npos;
    if (hasQuery) query = t.substr(q + 1);
    path = Decode(rawPath);
    for (auto& [k, v] : headers) header.Add(k, v);
    body = &empty;
  }
  TestRequest(const TestRequest&) = delete;

  static std::string Decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(s[i + 1]) && std::isxdigit(s[i + 2])) {
        out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  StringBody empty{""};
};

// Records each SendFile call, then sends the bytes as the default does.
class SendFileRecorder : public ResponseRecorder {
 public:
  struct Call {
    int fd;
    int64_t offset, count;
    bool operator==(const Call&) const = default;
  };
  platform::Error SendFile(int fd, int64_t offset, int64_t count) override {
    calls.push_back({fd, offset, count});
    return ResponseRecorder::SendFile(fd, offset, count);
  }
  std::vector<Call> calls;
};

// Content held in a string; counts reads and can fail the n-th read.
class StringSource : public http::ContentSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}

  std::size_t Read(std::span<char> buf, platform::Error* err) override {
    if (++reads == failRead) {
      *err = platform::Error::FromErrno("read", "src", EIO);
      return 0;
    }
    if (pos_ >= int64_t(data_.size())) return 0;
    std::size_t n = std::min(buf.size(), data_.size() - std::size_t(pos_));
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += int64_t(n);
    return n;
  }
  int64_t Seek(int64_t offset, int whence, platform::Error*) override {
    pos_ = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : int64_t(data_.size())) + offset;
    return pos_;
  }

  int reads = 0;
  int failRead = 0;  // 1-based; 0 never fails

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// A folder under the system's temporary folder, removed with its contents.
class StaticTempDir {
 public:
  StaticTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "static-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~StaticTempDir() { std::filesystem::remove_all(path_); }
  StaticTempDir(const StaticTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Write(const std::string& rel, std::string_view data) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
  void Mkdir(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(path_) / rel);
  }

 private:
  std::string path_;
};

}  // namespace testing_support
