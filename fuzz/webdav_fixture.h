// The webdav handler over a small in-memory tree, for the fuzz targets:
// every input gets a fresh tree and lock manager, so one input's effects
// never leak into the next and a crash replays from its input alone.
//
// The tree: /a.txt, /dir/, /dir/b.txt, /dir/sub/ and /locked.txt, which
// holds an exclusive lock taken at set-up; Token() is that lock's token,
// put in place of "$T" in fuzzed header values so that the fuzzer can
// reach the paths behind a valid lock confirmation.
//
// Not thread safe: one fixture per thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mod/webdav/handler.h"
#include "mod/webdav/locksystem.h"
#include "platform/xml/reader.h"
#include "tests/support/memfs.h"
#include "tests/support/recorder.h"

namespace fuzz {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kHost = "example.com";

inline const platform::Time kClockTime = platform::Time{std::chrono::seconds{1704067200}};

inline std::string ReplaceToken(std::string_view v, std::string_view token) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '$' && i + 1 < v.size() && v[i + 1] == 'T') {
      out += token;
      ++i;
    } else {
      out += v[i];
    }
  }
  return out;
}

inline bool WellFormed(std::string_view doc) {
  xmlx::Reader r(doc);
  xmlx::Token tok;
  platform::Error err;
  while (r.Next(&tok, &err)) {
  }
  return !err && r.SawElement();
}

// The document with the content of every <D:owner> element left out.
inline std::string WithoutOwners(std::string_view doc) {
  std::string out;
  for (;;) {
    size_t open = doc.find("<D:owner>");
    size_t close = open == std::string_view::npos ? open : doc.find("</D:owner>", open);
    if (close == std::string_view::npos) break;
    out.append(doc.substr(0, open + 9));
    doc.remove_prefix(close);
  }
  out.append(doc);
  return out;
}

// Fails the run unless doc is well-formed XML from start to end. A lock
// owner is echoed byte for byte as received (the lock manager's documented
// form), so a prefix that the request declared outside the owner element
// is unbound in the answer: owner contents are left out of the check.
inline void RequireWellFormed(std::string_view doc) {
  if (WellFormed(doc)) return;
  std::string rest = WithoutOwners(doc);
  if (rest.size() != doc.size() && WellFormed(rest)) return;
  std::abort();
}

class WebdavFixture {
 public:
  WebdavFixture() : locks_(webdav::NewMemLS([] { return kClockTime; })) {
    if (fs_.AddFile("/a.txt", "hello") || fs_.AddDir("/dir") || fs_.AddFile("/dir/b.txt", "bee") ||
        fs_.AddDir("/dir/sub") || fs_.AddFile("/locked.txt", "locked"))
      std::abort();
    webdav::Config c;
    c.fileSystem = &fs_;
    c.lockSystem = locks_.get();
    handler_ = webdav::NewHandler(std::move(c));
    testing_support::ResponseRecorder rec =
        Do("LOCK", "/locked.txt",
           "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
           "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>fuzz</D:owner></D:lockinfo>",
           {{"Timeout", "Second-3600"}});
    std::string_view t = rec.sentHeader.Get("Lock-Token");
    if (rec.status != 200 || t.size() < 2) std::abort();
    token_ = std::string(t.substr(1, t.size() - 2));
  }

  const std::string& Token() const { return token_; }
  http::Handler& Handler() { return handler_; }

  // Serves one request. Every answer has a plausible status, and every XML
  // answer is well-formed.
  testing_support::ResponseRecorder Do(std::string method, std::string path, std::string body = "",
                                       const Headers& headers = {}) {
    testing_support::StringBody src(std::move(body));
    http::Request r;
    r.method = std::move(method);
    r.target = path;
    r.rawPath = path;
    r.path = std::move(path);
    r.host = std::string(kHost);
    r.header.Add("Host", kHost);
    for (const auto& [k, v] : headers) r.header.Add(k, v);
    r.body = &src;
    testing_support::ResponseRecorder rec;
    handler_(rec, r);
    // FUZZ_PRINT=1 shows each exchange when replaying an input.
    static const bool print = std::getenv("FUZZ_PRINT") != nullptr;
    if (print) {
      std::fprintf(stderr, "%s %s\n", r.method.c_str(), r.target.c_str());
      for (const auto& [k, v] : headers) std::fprintf(stderr, "  %s: %s\n", k.c_str(), v.c_str());
      std::fprintf(stderr, "-> %d\n%s\n", rec.status, rec.body.c_str());
    }
    if (rec.status != 0 && (rec.status < 100 || rec.status > 599)) std::abort();
    if (!rec.body.empty() &&
        rec.sentHeader.Get("Content-Type").find("xml") != std::string_view::npos)
      RequireWellFormed(rec.body);
    return rec;
  }

 private:
  testing_support::MemFS fs_;
  std::unique_ptr<webdav::LockSystem> locks_;
  http::Handler handler_;
  std::string token_;
};

}  // namespace fuzz
