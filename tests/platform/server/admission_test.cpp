// Request admission without a socket: each head, as the parser would leave
// it, against what the connection is told to do with it and the request
// the handler would see.
#include "platform/server/admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using http::detail::Admission;
using http::detail::Admit;
using http::detail::BadHeadStatus;
using http::detail::RequestHead;
using Verdict = Admission::Verdict;

// A case holds its fields as an ordered list, so a name can repeat, as the row with two Host
// fields needs.
struct Field {
  std::string name, value;
};

// The defaults describe a GET of /a over HTTP/1.1 with one Host field, served and kept open, so a
// row states only what differs. Designated initializers must follow the order of declaration, so
// moving a member breaks rows that name it. A row that sets fields replaces the whole list and
// must repeat Host if it wants one.
struct Case {
  std::string name;
  std::string method = "GET";
  std::string target = "/a";
  // Major and minor digits run together: 11 is HTTP/1.1 and 10 is HTTP/1.0.
  int version = 11;
  std::vector<Field> fields = {{"Host", "t"}};
  // Rows set the length here and add no Content-Length field, so Admit has to take it from the
  // head's own member. No value means no length was given.
  std::optional<uint64_t> contentLength = std::nullopt;
  // Set apart from the Transfer-Encoding field, so a row can pair them freely: "chunked, gzip"
  // with false is expected to give 400, "gzip, chunked" with true 501.
  bool chunked = false;
  // Body bytes that have already arrived behind the head. With a length of 5, 5 buffered leaves
  // nothing to come, while 4 leaves bodyToCome true.
  std::size_t buffered = 0;
  // What comes out.
  Verdict verdict = Verdict::kServe;
  // Nonzero only in rows that expect kRefuse; a failed expectation is told by the verdict alone
  // and keeps 0.
  int status = 0;
  bool bodyToCome = false;
  bool keepAlive = true;
  bool expectContinue = false;
};

Admission admit(const Case& c) {
  RequestHead head;
  head.method = c.method;
  head.target = c.target;
  head.version = c.version;
  // Fields go in one by one in row order, so repeated names reach Admit as separate entries.
  for (const Field& f : c.fields) head.header.Add(f.name, f.value);
  head.contentLength = c.contentLength;
  head.chunked = c.chunked;
  // The head is built afresh and given away, which leaves the const case intact for the
  // comparisons that follow. The buffered count travels beside it because it is no part of the
  // head.
  return Admit(std::move(head), c.buffered);
}

TEST(Admission, WhatTheConnectionDoes) {
  const std::vector<Case> cases = {
      {.name = "plain GET"},
      // Target and host.
      {.name = "target of no known form",
       .target = "a",
       .verdict = Verdict::kRefuse,
       .status = 400},
      {.name = "target that does not decode",
       .target = "/a%zz",
       .verdict = Verdict::kRefuse,
       .status = 400},
      {.name = "HTTP/1.1 without Host", .fields = {}, .verdict = Verdict::kRefuse, .status = 400},
      {.name = "HTTP/1.0 without Host", .version = 10, .fields = {}, .keepAlive = false},
      {.name = "two Host fields",
       .fields = {{"Host", "a"}, {"Host", "b"}},
       .verdict = Verdict::kRefuse,
       .status = 400},
      {.name = "absolute form", .target = "http://other/a?q"},
      // Framing.
      {.name = "chunked",
       .method = "PUT",
       .fields = {{"Host", "t"}, {"Transfer-Encoding", "chunked"}},
       .chunked = true,
       .bodyToCome = true},
      {.name = "chunked not last",
       .method = "PUT",
       .fields = {{"Host", "t"}, {"Transfer-Encoding", "chunked, gzip"}},
       .verdict = Verdict::kRefuse,
       .status = 400},
      {.name = "another coding",
       .method = "PUT",
       .fields = {{"Host", "t"}, {"Transfer-Encoding", "gzip, chunked"}},
       .chunked = true,
       .verdict = Verdict::kRefuse,
       .status = 501},
      {.name = "a length beyond any body",
       .method = "PUT",
       .contentLength = uint64_t(1) << 63,
       .verdict = Verdict::kRefuse,
       .status = 400},
      {.name = "the longest length",
       .method = "PUT",
       .contentLength = (uint64_t(1) << 63) - 1,
       .bodyToCome = true},
      {.name = "body all buffered", .method = "PUT", .contentLength = 5, .buffered = 5},
      {.name = "body partly buffered",
       .method = "PUT",
       .contentLength = 5,
       .buffered = 4,
       .bodyToCome = true},
      // Whether the connection is kept.
      {.name = "Connection: close",
       .fields = {{"Host", "t"}, {"Connection", "keep-alive, Close"}},
       .keepAlive = false},
      {.name = "HTTP/1.0 keep-alive",
       .version = 10,
       .fields = {{"Host", "t"}, {"Connection", "Keep-Alive"}}},
      {.name = "HTTP/1.0 keep-alive with a chunked body",
       .method = "PUT",
       .version = 10,
       .fields = {{"Host", "t"}, {"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}},
       .chunked = true,
       .bodyToCome = true,
       .keepAlive = false},
      // Expectations.
      {.name = "100-continue with a body",
       .method = "PUT",
       .fields = {{"Host", "t"}, {"Expect", "100-Continue"}},
       .contentLength = 3,
       .bodyToCome = true,
       .expectContinue = true},
      {.name = "100-continue without a body",
       .fields = {{"Host", "t"}, {"Expect", "100-continue"}}},
      {.name = "100-continue from HTTP/1.0",
       .method = "PUT",
       .version = 10,
       .fields = {{"Expect", "100-continue"}},
       .contentLength = 3,
       .bodyToCome = true,
       .keepAlive = false},
      {.name = "an expectation not met",
       .fields = {{"Host", "t"}, {"Expect", "200-ok"}},
       .verdict = Verdict::kExpectationFailed},
      {.name = "100-continue twice",
       .fields = {{"Host", "t"}, {"Expect", "100-continue"}, {"Expect", "100-continue"}},
       .verdict = Verdict::kExpectationFailed},
      // The upload place is asked for before the expectation is judged.
      {.name = "an expectation not met, body to come",
       .method = "PUT",
       .fields = {{"Host", "t"}, {"Expect", "x"}},
       .contentLength = 3,
       .verdict = Verdict::kExpectationFailed,
       .bodyToCome = true},
      // A refusal comes before anything else is judged.
      {.name = "no Host and an expectation not met",
       .fields = {{"Expect", "x"}},
       .verdict = Verdict::kRefuse,
       .status = 400},
  };
  for (const Case& c : cases) {
    // The expectations below print only values, so this trace is what names the failing row.
    SCOPED_TRACE(c.name);
    const Admission a = admit(c);
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.status, c.status);
    // After a refusal the remaining members are not compared, so the defaults in those rows, such
    // as keepAlive being true, claim nothing. Rows with kExpectationFailed do go on, which is why
    // the one with a length of 3 has to state bodyToCome.
    if (c.verdict == Verdict::kRefuse) continue;
    EXPECT_EQ(a.bodyToCome, c.bodyToCome);
    EXPECT_EQ(a.keepAlive, c.keepAlive);
    EXPECT_EQ(a.expectContinue, c.expectContinue);
  }
}

TEST(Admission, TheRequestTheHandlerSees) {
  // Rows fill this by position, so the order of members is part of the table.
  struct Want {
    std::string target, path, rawPath, query, host;
    // Tells "/a?" from "/a": both have an empty query, but only the first has one at all.
    bool hasQuery;
    int protoMinor;
    // A chunked body has no length known in advance and shows as -1; a request without a body
    // shows as 0.
    int64_t contentLength;
  };
  const struct {
    Case in;
    Want want;
  } cases[] = {
      {{.name = "origin form", .target = "/a%20b?x=1"},
       {"/a%20b?x=1", "/a b", "/a%20b", "x=1", "t", true, 1, 0}},
      {{.name = "empty query", .target = "/a?"}, {"/a?", "/a", "/a", "", "t", true, 1, 0}},
      {{.name = "absolute form: its authority is the host",
        .target = "http://other:8/p",
        .fields = {{"Host", "t"}}},
       {"http://other:8/p", "/p", "/p", "", "other:8", false, 1, 0}},
      {{.name = "HTTP/1.0, no Host", .version = 10, .fields = {}},
       {"/a", "/a", "/a", "", "", false, 0, 0}},
      {{.name = "length", .method = "PUT", .contentLength = 7},
       {"/a", "/a", "/a", "", "t", false, 1, 7}},
      {{.name = "chunked",
        .method = "PUT",
        .fields = {{"Host", "t"}, {"Transfer-Encoding", "chunked"}},
        .chunked = true},
       {"/a", "/a", "/a", "", "t", false, 1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.name);
    const Admission a = admit(c.in);
    // The request is compared only for a served head, so any other verdict ends the whole test
    // here and later rows do not run.
    ASSERT_EQ(a.verdict, Verdict::kServe);
    const http::Request& r = a.request;
    EXPECT_EQ(r.method, c.in.method);
    EXPECT_EQ(r.target, c.want.target);
    // The path is decoded and rawPath is not: "/a%20b?x=1" gives "/a b" and "/a%20b", both without
    // the query.
    EXPECT_EQ(r.path, c.want.path);
    EXPECT_EQ(r.rawPath, c.want.rawPath);
    EXPECT_EQ(r.query, c.want.query);
    EXPECT_EQ(r.hasQuery, c.want.hasQuery);
    // In absolute form the target's authority wins over the field: Host says "t", yet "other:8" is
    // expected.
    EXPECT_EQ(r.host, c.want.host);
    EXPECT_EQ(r.protoMinor, c.want.protoMinor);
    EXPECT_EQ(r.contentLength, c.want.contentLength);
    // The Host field must stay in the header even where the target decided the host. The shortcut
    // holds because each row here has either no fields or exactly one Host among them.
    EXPECT_EQ(r.header.Count("Host"), c.in.fields.empty() ? 0u : 1u);
    // Admission leaves the body and the remote address unset, even for the rows that announce a
    // body.
    EXPECT_EQ(r.body, nullptr);
    EXPECT_EQ(r.remoteAddr, "");
  }
}

// A 505 needs both the bad-version flag and an ended request line that closes with a space and a
// well-formed version; failing either, the answer is 400. So "HTTP/1.x" gives 400 although its
// flag is set.
TEST(Admission, BadHeadStatus) {
  const struct {
    bool badVersion;
    // May be cut short: the second row stops after the request line and is still expected to give
    // 505.
    std::string head;
    int want;
  } cases[] = {
      {true, "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {true, "GET / HTTP/9.9\r\n", 505},
      {true, "GET / HTTP/1.x\r\n", 400},
      {true, "GET / HTTQ/2.0\r\n", 400},
      {true, "GET /HTTP/2.0\r\n", 400},  // no space before the version
      {true, "HTTP/2.0\r\n", 400},       // too short to hold a request line
      {true, "GET / HTTP/2.0", 400},     // the line has not ended
      {false, "GET / HTTP/2.0\r\n", 400},
      {false, "GARBAGE\r\n", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(BadHeadStatus(c.badVersion, c.head), c.want) << c.head;
}

}  // namespace
