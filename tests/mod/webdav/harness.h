// A handler under test: sends requests to a webdav handler over a given
// file system and keeps the answers and the request log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mod/webdav/handler.h"
#include "mod/webdav/locksystem.h"
#include "tests/support/recorder.h"

namespace webdav_test {

using namespace std::chrono_literals;

// 2024-01-01 00:00:00 UTC.
inline const platform::Time kNewYear = platform::Time{1704067200s};

struct LogEntry {
  std::string method;
  std::string error;
  bool statusWritten;  // whether the status was written before the call
};

class Harness {
 public:
  explicit Harness(tolmfs::FlowRouter& fs, std::string prefix = "",
                   webdav::Clock clock = platform::Now, webdav::LockLimits limits = {})
      : Harness(fs, webdav::NewMemLS(std::move(clock), limits), std::move(prefix)) {}

  // Over a lock manager of the test's own.
  Harness(tolmfs::FlowRouter& fs, std::unique_ptr<webdav::LockSystem> locks,
          std::string prefix = "")
      : locks_(std::move(locks)) {
    webdav::Config c;
    c.fileSystem = &fs;
    c.lockSystem = locks_.get();
    c.prefix = std::move(prefix);
    c.logger = [this](const http::Request& r, const platform::Error& err, const webdav::Caller*) {
      log.push_back({r.method, err.Text(), current_ && current_->WroteHeader()});
    };
    c.compat = [this] { return compat; };
    handler_ = webdav::NewHandler(std::move(c));
  }

  // Serves one request into rec; path is the decoded request path.
  void Serve(http::ResponseWriter& rec, std::string method, std::string path, std::string body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    testing_support::StringBody src(std::move(body));
    http::Request r;
    r.method = std::move(method);
    r.target = path;
    r.rawPath = path;
    r.path = std::move(path);
    for (auto& [k, v] : headers) r.header.Add(k, v);
    r.body = &src;
    current_ = &rec;
    handler_(rec, r);
    current_ = nullptr;
  }

  testing_support::ResponseRecorder Do(
      std::string method, std::string path, std::string body = "",
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    testing_support::ResponseRecorder rec;
    Serve(rec, std::move(method), std::move(path), std::move(body), std::move(headers));
    return rec;
  }

  // The error of the only logged request; fails the test unless exactly one.
  std::string OnlyLoggedError() const {
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? "<none>" : log.back().error;
  }

  std::vector<LogEntry> log;
  // What a configuration file would add; null: the fixed answers.
  const webdav::Compat* compat = nullptr;

 private:
  std::unique_ptr<webdav::LockSystem> locks_;
  http::Handler handler_;
  http::ResponseWriter* current_ = nullptr;
};

}  // namespace webdav_test
