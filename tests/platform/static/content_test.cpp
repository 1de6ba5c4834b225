// The static-content responder over content sources: conditions, ranges,
// content types, HEAD, failures and the zero-copy path.
// First: see the note in static_support.h.
#include "platform/static/content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/http/httpdate.h"
#include "tests/support/static_support.h"

namespace http {
namespace {

using platform::Time;
using testing_support::ResponseRecorder;
using testing_support::SendFileRecorder;
using testing_support::StaticTempDir;
using testing_support::StringSource;
using testing_support::TestRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// 2024-01-01 00:00:00.5 UTC: the half second shows that dates compare in
// whole seconds.
const Time kMod = platform::FromTimespec(1704067200, 500000000);
// HTTP dates carry whole seconds, so kAt loses the half second of kMod. kBefore and kAfter lie one
// second to either side, the smallest step a date header can express.
const std::string kAt = FormatHTTPDate(kMod);
const std::string kBefore = FormatHTTPDate(kMod - std::chrono::seconds(1));
const std::string kAfter = FormatHTTPDate(kMod + std::chrono::seconds(1));
// A character's place gives its offset: digits sit at 0 to 9 and letters start at 10, so offset 30
// is 'u'. Expected range bodies can be read off that way.
const std::string kData = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes

struct Served {
  int status;
  Header header;
  std::string body;
};

// Sends one request through ServeContent and copies out what the recorder saw. The file's own tag
// is passed the way a caller of the responder does it, as an ETag header set before the call; an
// empty etag sets none.
Served Serve(const std::string& method, const Headers& headers, std::string_view etag = "",
             std::string_view name = "a.txt", std::string data = kData, Time mod = kMod) {
  TestRequest r(method, "/a", headers);
  ResponseRecorder w;
  if (!etag.empty()) w.header().Set("ETag", etag);
  StringSource src(std::move(data));
  ServeContent(w, r, name, mod, src);
  return {w.status, w.sentHeader, w.body};
}

struct CondCase {
  const char* what;
  std::string method;
  Headers headers;
  std::string etag;
  int status;
};

// The rows fix which condition wins and how tags compare. If-Match and If-Range need a strong
// match, so a W/ tag fails there, while If-None-Match accepts it. A matching If-None-Match gives
// 304 for GET and HEAD but 412 for POST. If-Match is decided before If-Unmodified-Since, and
// If-None-Match hides If-Modified-Since. A date that does not parse counts as no condition.
TEST(ServeContent, ConditionalRequests) {
  const std::string tag = "\"17a6\"";
  const CondCase cases[] = {
      {"no conditions", "GET", {}, tag, 200},
      {"If-Match star", "GET", {{"If-Match", "*"}}, tag, 200},
      {"If-Match tag", "GET", {{"If-Match", tag}}, tag, 200},
      {"If-Match tag in a list", "GET", {{"If-Match", "\"x,y\", " + tag}}, tag, 200},
      {"If-Match weak tag", "GET", {{"If-Match", "W/" + tag}}, tag, 412},
      {"If-Match other", "GET", {{"If-Match", "\"other\""}}, tag, 412},
      {"If-Match without own tag", "GET", {{"If-Match", tag}}, "", 412},
      {"If-Match star without own tag", "POST", {{"If-Match", "*"}}, "", 200},
      {"If-Match decides over If-Unmodified-Since",
       "GET",
       {{"If-Match", "\"other\""}, {"If-Unmodified-Since", kAfter}},
       tag,
       412},
      {"If-Unmodified-Since same second", "GET", {{"If-Unmodified-Since", kAt}}, tag, 200},
      {"If-Unmodified-Since later", "GET", {{"If-Unmodified-Since", kAfter}}, tag, 200},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", kBefore}}, tag, 412},
      {"If-Unmodified-Since not a date", "GET", {{"If-Unmodified-Since", "yesterday"}}, tag, 200},
      {"If-None-Match star GET", "GET", {{"If-None-Match", "*"}}, tag, 304},
      {"If-None-Match star POST", "POST", {{"If-None-Match", "*"}}, tag, 412},
      {"If-None-Match star without own tag", "GET", {{"If-None-Match", "*"}}, "", 304},
      {"If-None-Match tag GET", "GET", {{"If-None-Match", tag}}, tag, 304},
      {"If-None-Match tag HEAD", "HEAD", {{"If-None-Match", tag}}, tag, 304},
      {"If-None-Match tag POST", "POST", {{"If-None-Match", tag}}, tag, 412},
      {"If-None-Match weak tag GET", "GET", {{"If-None-Match", "W/" + tag}}, tag, 304},
      {"If-None-Match other GET", "GET", {{"If-None-Match", "\"other\""}}, tag, 200},
      {"If-None-Match other POST", "POST", {{"If-None-Match", "\"other\""}}, tag, 200},
      {"If-None-Match tag without own tag", "GET", {{"If-None-Match", tag}}, "", 200},
      {"If-None-Match hides If-Modified-Since",
       "GET",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", kAt}},
       tag,
       200},
      {"If-Modified-Since same second", "GET", {{"If-Modified-Since", kAt}}, tag, 304},
      {"If-Modified-Since later", "HEAD", {{"If-Modified-Since", kAfter}}, tag, 304},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", kBefore}}, tag, 200},
      {"If-Modified-Since on POST", "POST", {{"If-Modified-Since", kAt}}, tag, 200},
      {"If-Modified-Since not a date", "GET", {{"If-Modified-Since", "soon"}}, tag, 200},
      {"If-Range date equal", "GET", {{"Range", "bytes=0-9"}, {"If-Range", kAt}}, tag, 206},
      {"If-Range date other", "GET", {{"Range", "bytes=0-9"}, {"If-Range", kBefore}}, tag, 200},
      {"If-Range tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", tag}}, tag, 206},
      {"If-Range weak tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "W/" + tag}}, tag, 200},
      {"If-Range other tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}}, tag, 200},
      {"If-Range tag without own tag", "GET", {{"Range", "bytes=0-9"}, {"If-Range", tag}}, "", 200},
  };
  for (const CondCase& c : cases) {
    SCOPED_TRACE(c.what);
    Served s = Serve(c.method, c.headers, c.etag);
    EXPECT_EQ(s.status, c.status);
    // A 304 has no body, so the headers describing one must be gone while the date and tag stay.
    // The row without an own tag expects an empty Etag. The tag was set as "ETag" and is read as
    // "Etag", so the lookup has to ignore case.
    if (c.status == 304) {
      EXPECT_FALSE(s.header.Has("Content-Type"));
      EXPECT_FALSE(s.header.Has("Content-Length"));
      EXPECT_EQ(s.header.Get("Last-Modified"), kAt);
      EXPECT_EQ(s.header.Get("Etag"), c.etag);
      EXPECT_EQ(s.body, "");
    }
    // For the If-Range rows that expect 200, this shows that the range was really dropped and the
    // whole content sent.
    if (c.status == 200 && c.method != "HEAD") {
      EXPECT_EQ(s.body, kData);
    }
  }
}

// With kMod the first header would give 304 and the second 412, so a 200 for both shows that the
// conditions were skipped and not merely met.
TEST(ServeContent, DateConditionsNeedAModificationTime) {
  // Without a modification time no date matches and none is sent.
  const Headers cases[] = {
      {{"If-Modified-Since", kAfter}},
      {{"If-Unmodified-Since", kBefore}},
  };
  for (const Headers& h : cases) {
    Served s = Serve("GET", h, "", "a.txt", kData, platform::kNoTime);
    EXPECT_EQ(s.status, 200);
    EXPECT_FALSE(s.header.Has("Last-Modified"));
  }
  // An If-Range date cannot match when there is no time to compare it with, so the Range header is
  // ignored and the whole content goes out.
  Served ranged = Serve("GET", {{"Range", "bytes=0-1"}, {"If-Range", kAt}}, "", "a.txt", kData,
                        platform::kNoTime);
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.body, kData);
}

TEST(ServeContent, WholeAnswerHeaders) {
  Served s = Serve("GET", {});
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s.header.Get("Content-Length"), "36");
  EXPECT_EQ(s.header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(s.header.Get("Last-Modified"), "Mon, 01 Jan 2024 00:00:00 GMT");
  EXPECT_EQ(s.body, kData);
}

struct RangeAnswer {
  const char* what;
  std::string range;
  std::string data;
  int status;
  std::string contentRange;  // "" when none is expected
  std::string body;
};

TEST(ServeContent, SingleRangesAndRefusals) {
  const RangeAnswer cases[] = {
      {"first bytes", "bytes=0-9", kData, 206, "bytes 0-9/36", "0123456789"},
      {"suffix", "bytes=-3", kData, 206, "bytes 33-35/36", "xyz"},
      {"open end clipped", "bytes=30-99", kData, 206, "bytes 30-35/36", "uvwxyz"},
      {"past the end", "bytes=36-", kData, 416, "bytes */36", "invalid range: failed to overlap\n"},
      {"malformed", "bytes=9-1", kData, 416, "", "invalid range\n"},
      {"not bytes", "lines=1-2", kData, 416, "", "invalid range\n"},
      {"overlapping past the size", "bytes=0-30,5-35", kData, 200, "", kData},
      {"empty file", "bytes=0-", "", 200, "", ""},
      {"empty file suffix", "bytes=-1", "", 200, "", ""},
  };
  for (const RangeAnswer& c : cases) {
    SCOPED_TRACE(c.what);
    Served s = Serve("GET", {{"Range", c.range}}, "", "a.txt", c.data);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.header.Get("Content-Range"), c.contentRange);
    EXPECT_EQ(s.body, c.body);
    // A 416 carries an error text in place of the file, so the file's date must not go with it.
    if (c.status == 416) {
      EXPECT_FALSE(s.header.Has("Last-Modified"));
      EXPECT_EQ(s.header.Get("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(s.header.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(s.header.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// Splits a multipart/byteranges body into its parts' headers and bytes,
// checking the framing on the way.
struct Part {
  std::string contentRange, contentType, bytes;
};

// At the top of the loop pos stands on a delimiter line. Each round reads header lines up to the
// empty one, then bytes up to the next delimiter. The closing delimiter has "--" where the others
// have a line break, which ends the loop.
std::vector<Part> ParseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  std::size_t pos = 0;
  EXPECT_EQ(body.compare(0, delim.size() + 2, delim + "\r\n"), 0);
  while (body.compare(pos, delim.size() + 2, delim + "\r\n") == 0) {
    pos += delim.size() + 2;
    Part p;
    while (true) {
      std::size_t eol = body.find("\r\n", pos);
      std::string line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      if (line.starts_with("Content-Range: ")) {
        // 15 is the length of "Content-Range: "; the 14 below is that of "Content-Type: ".
        p.contentRange = line.substr(15);
      } else if (line.starts_with("Content-Type: ")) {
        p.contentType = line.substr(14);
      } else {
        ADD_FAILURE() << "unexpected part header " << line;
      }
    }
    // The line break before a delimiter belongs to the delimiter, not to the part's bytes, so it
    // is searched for as one with it and left out of p.bytes.
    std::size_t next = body.find("\r\n" + delim, pos);
    p.bytes = body.substr(pos, next - pos);
    parts.push_back(p);
    // Skips that line break, so pos stands on the delimiter itself again, as the loop condition
    // expects.
    pos = next + 2;
  }
  // The closing delimiter and its line break must be the last bytes of the body.
  EXPECT_EQ(body.substr(pos), delim + "--\r\n");
  return parts;
}

// 0-4 is 5 bytes and 30- is 6, together fewer than the 36 of the content, so both ranges are
// honoured and sent as parts.
TEST(ServeContent, SeveralRangesMakeAMultipartBody) {
  Served s = Serve("GET", {{"Range", "bytes=0-4, 30-"}}, "", "a.html");
  ASSERT_EQ(s.status, 206);
  std::string type(s.header.Get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(prefix.size());
  EXPECT_FALSE(boundary.empty());
  // The length covers the delimiters and part headers too, not just the 11 bytes of content.
  EXPECT_EQ(s.header.Get("Content-Length"), std::to_string(s.body.size()));
  // With several ranges, each part carries its own Content-Range and the answer as a whole has
  // none.
  EXPECT_FALSE(s.header.Has("Content-Range"));

  std::vector<Part> parts = ParseMultipart(s.body, boundary);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].contentRange, "bytes 0-4/36");
  EXPECT_EQ(parts[0].bytes, "01234");
  EXPECT_EQ(parts[1].contentRange, "bytes 30-35/36");
  EXPECT_EQ(parts[1].bytes, "uvwxyz");
  for (const Part& p : parts) EXPECT_EQ(p.contentType, "text/html; charset=utf-8");

  // Each answer draws a boundary of its own.
  Served again = Serve("GET", {{"Range", "bytes=0-4, 30-"}}, "", "a.html");
  EXPECT_NE(again.header.Get("Content-Type"), type);
}

// The length has to be worked out from the size and the ranges alone, multipart framing included.
// The name a.txt matters: its extension settles the content type, where a name without one would
// need a read to sniff it.
TEST(ServeContent, HeadSendsHeadersAndNeverReads) {
  const std::pair<std::string, int> cases[] = {
      {"", 200}, {"bytes=0-9", 206}, {"bytes=0-1,3-4", 206}};
  for (const auto& [range, status] : cases) {
    SCOPED_TRACE(range);
    TestRequest r("HEAD", "/a", range.empty() ? Headers{} : Headers{{"Range", range}});
    ResponseRecorder w;
    StringSource src(kData);
    ServeContent(w, r, "a.txt", kMod, src);
    EXPECT_EQ(w.status, status);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(src.reads, 0);
    EXPECT_FALSE(w.sentHeader.Get("Content-Length").empty());
    EXPECT_EQ(w.sentHeader.Get("Accept-Ranges"), "bytes");
  }
}

TEST(ServeContent, ContentType) {
  // 18 characters of markup and 600 of filler make 618 bytes, so the body check also covers
  // content that is longer than its telling start.
  const std::string html = "<!DOCTYPE html><p>" + std::string(600, 'x');
  struct TypeCase {
    const char* what;
    std::string name, preset, data, type;
  };
  // A type set by the caller beats the extension, and the extension, in any case, beats the
  // content: kData is plain text and still goes out as HTML under page.HTML. Content is looked at
  // when neither gives a type.
  const TypeCase cases[] = {
      {"by extension", "/a/page.HTML", "", kData, "text/html; charset=utf-8"},
      {"caller's own", "/a/page.html", "application/x-mine", kData, "application/x-mine"},
      {"sniffed html", "/a/page", "", html, "text/html; charset=utf-8"},
      {"sniffed binary", "/a/blob", "", std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestRequest r("GET", "/a");
    ResponseRecorder w;
    if (!c.preset.empty()) w.header().Set("Content-Type", c.preset);
    StringSource src(c.data);
    ServeContent(w, r, c.name, kMod, src);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.sentHeader.Get("Content-Type"), c.type);
    // Sniffing reads ahead; the body must still start at the first byte.
    EXPECT_EQ(w.body, c.data);
  }
}

// The name has no extension and no type is preset, so the responder must read before it can send
// headers. A failure at that point can still become a clean 500 with a plain text body.
TEST(ServeContent, ReadFailureWhileSniffingIs500) {
  TestRequest r("GET", "/a");
  ResponseRecorder w;
  StringSource src(kData);
  src.failRead = 1;
  ServeContent(w, r, "noext", kMod, src);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "500 Internal Server Error\n");
  EXPECT_EQ(w.sentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ServeContent, LargeContentStreamsThroughTheBuffer) {
  // Larger than one copy buffer, so the body comes in several reads.
  std::string big;
  for (int i = 0; i < 100000; ++i) big += char('a' + i % 26);
  // Both ends count, so 1-70000 is 70000 bytes. Starting at 1 and stopping short of the end shows
  // that the copy honours the offset and the limit across several reads.
  Served s = Serve("GET", {{"Range", "bytes=1-70000"}}, "", "a.txt", big);
  EXPECT_EQ(s.status, 206);
  EXPECT_EQ(s.body, big.substr(1, 70000));
}

// A source over a real descriptor: the responder sends with SendFile.
class FdSource : public StringSource {
 public:
  // The descriptor is borrowed: the test that opened it closes it. The string and the file must
  // hold the same bytes, since either could be asked about the content.
  FdSource(std::string data, int fd) : StringSource(std::move(data)), fd_(fd) {}
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Each expected call is a descriptor, an offset and a length. For "bytes=0-1,-2" the suffix starts
// at 36 - 2 = 34, and the part headers around the two calls do not go through SendFile.
TEST(ServeContent, DescriptorContentGoesThroughSendFile) {
  StaticTempDir dir;
  std::string file = dir.Write("f.txt", kData);
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  struct FdCase {
    std::string range;
    std::vector<SendFileRecorder::Call> calls;
  };
  const FdCase cases[] = {
      {"", {{fd, 0, 36}}},
      {"bytes=3-5", {{fd, 3, 3}}},
      {"bytes=0-1,-2", {{fd, 0, 2}, {fd, 34, 2}}},
  };
  for (const FdCase& c : cases) {
    SCOPED_TRACE(c.range);
    TestRequest r("GET", "/a", c.range.empty() ? Headers{} : Headers{{"Range", c.range}});
    SendFileRecorder w;
    FdSource src(kData, fd);
    ServeContent(w, r, "f.txt", kMod, src);
    EXPECT_EQ(w.calls, c.calls);
    // No reads at all means that the content did not pass through the program's own buffer.
    EXPECT_EQ(src.reads, 0);
    EXPECT_EQ(w.sentHeader.Get("Content-Length"), std::to_string(w.body.size()));
  }
  close(fd);
}

TEST(ServeContent, OffsetsBeyond4GiB) {
  StaticTempDir dir;
  std::string file = dir.Write("big", "");
  int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int64_t size = 5368709120;  // 5 GiB, sparse
  // Extending the file this way leaves a hole in place of data, so the 5 GiB take almost no disk
  // space. Only the last five bytes are then written.
  ASSERT_EQ(ftruncate(fd, size), 0);
  ASSERT_EQ(pwrite(fd, "tail!", 5, size - 5), 5);

  // Read yields nothing, so the right body can come only from the descriptor. Seek is a real
  // lseek, which lets the responder learn the 64-bit size from the file itself.
  class Sparse : public ContentSource {
   public:
    explicit Sparse(int fd) : fd_(fd) {}
    std::size_t Read(std::span<char>, platform::Error*) override { return 0; }
    int64_t Seek(int64_t off, int whence, platform::Error*) override {
      return lseek(fd_, off, whence);
    }
    int Fd() const override { return fd_; }

   private:
    int fd_;
  } src(fd);

  TestRequest r("GET", "/big", {{"Range", "bytes=-5"}});
  SendFileRecorder w;
  ServeContent(w, r, "big.txt", kMod, src);
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.sentHeader.Get("Content-Range"), "bytes 5368709115-5368709119/5368709120");
  EXPECT_EQ(w.body, "tail!");
  ASSERT_EQ(w.calls.size(), 1u);
  // Cut to 32 bits, this offset would be 5368709115 - 4294967296 = 1073741819, which lies in the
  // hole and would send zeros.
  EXPECT_EQ(w.calls[0].offset, 5368709115);

  // HEAD checks the full length without sending 5 GiB. The same source is used again, so the size
  // must not depend on where the first answer left its position.
  TestRequest whole("HEAD", "/big");
  ResponseRecorder hw;
  ServeContent(hw, whole, "big.txt", kMod, src);
  EXPECT_EQ(hw.sentHeader.Get("Content-Length"), "5368709120");
  close(fd);
}

}  // namespace
}  // namespace http
