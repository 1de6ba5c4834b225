#include "platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// 2006-01-02 15:04:05 UTC.
constexpr int64_t kRef = 1136214245;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(LogTest, PrefixIsLocalDateAndTime) {
  UseZone("UTC0");
  EXPECT_EQ(logx::FormatLine("hi", kRef), "2006/01/02 15:04:05 hi\n");
  // Single-digit fields are zero-padded; the next second is not served from
  // a stale cache.
  EXPECT_EQ(logx::FormatLine("x", 978310861), "2001/01/01 01:01:01 x\n");
  EXPECT_EQ(logx::FormatLine("x", 978310862), "2001/01/01 01:01:02 x\n");
  // Local time, not UTC: a zone nine hours ahead moves the date.
  UseZone("JST-9");
  EXPECT_EQ(logx::FormatLine("x", kRef + 1), "2006/01/03 00:04:06 x\n");
}

TEST_F(LogTest, NewlineOnlyWhenMissing) {
  UseZone("UTC0");
  const std::string p = "2006/01/02 15:04:05 ";
  const struct {
    const char* message;
    std::string want;
  } cases[] = {
      {"", p + "\n"},           {"done", p + "done\n"},
      {"done\n", p + "done\n"}, {"two\n\n", p + "two\n\n"},
      {"a\nb", p + "a\nb\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(logx::FormatLine(c.message, kRef), c.want) << c.message;
}

// Points a standard descriptor at a temporary file for the scope.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char name[] = "/tmp/logx_test_XXXXXX";
    file_ = mkstemp(name);
    unlink(name);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~Capture() {
    Restore();
    close(file_);
  }
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  // What the file holds so far, the stream still caught.
  std::string Peek() {
    std::string out;
    char buf[65536];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(file_, buf, sizeof buf, off)) > 0) {
      out.append(buf, size_t(n));
      off += n;
    }
    return out;
  }
  std::string Text() {
    Restore();
    return Peek();
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "output ends without a newline";
  return lines;
}

TEST_F(LogTest, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 4, kPerThread = 200;
  // Long lines make a torn write visible.
  auto body = [](int t) { return std::string(3000, char('a' + t)); };
  std::string errText, outText;
  {
    Capture err(STDERR_FILENO);
    Capture out(STDOUT_FILENO);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logx::Printf(body(t));
          logx::Println(body(t));
          logx::StdoutSink().Line(body(t));
        }
      });
    for (auto& th : threads) th.join();
    outText = out.Text();
    errText = err.Text();
  }
  const std::regex logLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([a-d])\1{2999})");
  const std::vector<std::string> errLines = Lines(errText);
  EXPECT_EQ(errLines.size(), size_t(kThreads * kPerThread));
  for (const std::string& l : errLines)
    ASSERT_TRUE(std::regex_match(l, logLine)) << l.substr(0, 40);
  const std::regex plainLine(R"(([a-d])\1{2999})");
  const std::vector<std::string> outLines = Lines(outText);
  EXPECT_EQ(outLines.size(), size_t(2 * kThreads * kPerThread));
  for (const std::string& l : outLines)
    ASSERT_TRUE(std::regex_match(l, plainLine)) << l.substr(0, 40);
}

TEST_F(LogTest, RawWritersKeepTextExactly) {
  std::string errText, outText;
  {
    Capture err(STDERR_FILENO);
    Capture out(STDOUT_FILENO);
    logx::Stderr("usage\n\tline");
    logx::Stdout("no newline");
    logx::Stdout("");
    errText = err.Text();
    outText = out.Text();
  }
  EXPECT_EQ(errText, "usage\n\tline");
  EXPECT_EQ(outText, "no newline");
}

// Control characters are found wherever they stand in a line, short or
// long (the scan takes eight or sixteen bytes at a time, the last block
// overlapping the one before), and nothing else is escaped.
TEST_F(LogTest, TraceLinesEscapeControlCharactersAndNothingElse) {
  // Shifts the byte across blocks and the line's length across sizes.
  const std::string pad = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases;
  for (std::size_t at = 0; at <= pad.size(); ++at) {
    for (std::size_t after : {0, 3, 16, 32}) {
      for (char c : {'\n', '\x01', '\x1f', '\x7f'}) {
        std::string in = pad.substr(0, at) + c + pad.substr(0, after);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string esc = std::string("\\x") + kHex[(unsigned char)c >> 4] + kHex[c & 15];
        cases.push_back({in, pad.substr(0, at) + esc + pad.substr(0, after)});
      }
    }
  }
  // Bytes at and above 0x20 other than DEL stay: space, '~', UTF-8, 0x80, 0xff.
  cases.push_back({"a b~\xc3\xa9\x80\xff" + pad, "a b~\xc3\xa9\x80\xff" + pad});
  cases.push_back({"", ""});
  for (bool batching : {false, true}) {
    for (const Case& c : cases) {
      std::string got;
      {
        Capture out(STDOUT_FILENO);
        logx::SetBatching(batching);
        logx::StdoutSink().Line(c.in);
        // The same line in parts, the control byte in any of them.
        std::string_view in = c.in;
        std::size_t cut = in.size() / 2;
        logx::StdoutSink().LineOf({in.substr(0, cut), in.substr(cut)});
        logx::SetBatching(false);
        got = out.Text();
      }
      EXPECT_EQ(got, c.want + "\n" + c.want + "\n") << c.in.size() << " batching " << batching;
    }
  }
  // The escaping on its own, as the request log uses it, after text already there.
  for (const Case& c : cases) {
    std::string direct = "kept ";
    logx::AppendEscaped(direct, c.in);
    EXPECT_EQ(direct, "kept " + c.want) << c.in.size();
  }
}

// A line given in parts is the line of their concatenation, byte for byte,
// escapes included, wherever the parts split it.
TEST_F(LogTest, PartsMakeTheLineOfTheirConcatenation) {
  const std::string longRun(40000, 'a');
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"", ""},
      {"Stat called to ", "/test/a.txt"},
      {"[Tolmdir] ", "/test", " ", "/x\n", " ", "\x01/x/"},
      {"a\x7f", "", "b"},
      {longRun, "\x1f", longRun},
      {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
       "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen"},
  };
  class Joined : public logx::LineSink {
   public:
    void Line(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
  };
  for (const auto& parts : cases) {
    std::vector<std::string_view> views(parts.begin(), parts.end());
    std::string whole;
    for (const std::string& p : parts) whole += p;
    std::string byParts, byWhole;
    {
      Capture out(STDOUT_FILENO);
      logx::StdoutSink().LineOf(views);
      byParts = out.Text();
    }
    {
      Capture out(STDOUT_FILENO);
      logx::StdoutSink().Line(whole);
      byWhole = out.Text();
    }
    EXPECT_EQ(byParts, byWhole) << parts.size() << " parts";
    // A sink of its own gets the joined line from the default.
    Joined sink;
    sink.LineOf(views);
    EXPECT_EQ(sink.lines, std::vector<std::string>{whole});
  }
}

// While batching, a line too long for the batch is written at once, after
// what the batch held and before what follows: the order stays.
TEST_F(LogTest, LongLinesKeepTheirPlaceWhileBatching) {
  UseZone("UTC0");
  const std::string longOut(100000, 'o'), longErr(100000, 'e');
  std::string outText, errText;
  {
    Capture err(STDERR_FILENO);
    Capture out(STDOUT_FILENO);
    logx::SetBatching(true);
    logx::Println("first");
    logx::Printf("first");
    logx::StdoutSink().LineOf({"long ", longOut});
    logx::Printf(longErr);
    logx::Println("last");
    logx::Printf("last\n");
    EXPECT_TRUE(logx::BatchPending());
    logx::SetBatching(false);
    logx::Println("unbatched " + longOut);
    logx::Printf("unbatched " + longErr);
    outText = out.Text();
    errText = err.Text();
  }
  EXPECT_TRUE(outText == "first\nlong " + longOut + "\nlast\nunbatched " + longOut + "\n");
  const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> lines = Lines(errText);
  ASSERT_EQ(lines.size(), 4u);
  const std::string want[] = {"first", longErr, "last", "unbatched " + longErr};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, prefix)) << i;
    EXPECT_TRUE(lines[i].substr(m.length(0)) == want[i]) << i;
  }
}

// A batching thread's hook hears of every line it holds, whichever way the
// line came, so that its loop can write them before it waits; without
// batching, lines go out at once and the hook hears of none.
TEST_F(LogTest, EveryHeldLineIsToldToTheHook) {
  struct Way {
    const char* name;
    void (*write)();
  };
  const Way ways[] = {
      {"Printf", [] { logx::Printf("p"); }},
      {"Println", [] { logx::Println("l"); }},
      {"PrintlnParts",
       [] {
         const std::string_view parts[] = {"a", "b"};
         logx::PrintlnParts(parts);
       }},
      {"Stderr", [] { logx::Stderr("e\n"); }},
      {"Stdout", [] { logx::Stdout("o\n"); }},
      {"sink Line", [] { logx::StdoutSink().Line("s"); }},
      {"sink LineOf",
       [] {
         logx::StdoutSink().LineOf({"x", "y"});
       }},
      {"sink LineOf, escaped",
       [] {
         logx::StdoutSink().LineOf({"x\x01", "y"});
       }},
      {"sink ControlFreeLines", [] { logx::StdoutSink().ControlFreeLines("c\nd\n"); }},
  };
  static int told = 0;
  const logx::HeldHook hook{[](void*) { ++told; }, nullptr};
  Capture err(STDERR_FILENO);
  Capture out(STDOUT_FILENO);
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    logx::SetBatching(true, hook);
    told = 0;
    w.write();
    EXPECT_GE(told, 1);
    EXPECT_TRUE(logx::BatchPending());
    logx::WriteBatch();
    EXPECT_FALSE(logx::BatchPending());
    logx::SetBatching(false);
    told = 0;
    w.write();
    EXPECT_EQ(told, 0);
    EXPECT_FALSE(logx::BatchPending());
  }
  const std::string outText = out.Text(), errText = err.Text();
  // Six ways of one standard output line and ControlFreeLines of two, twice.
  EXPECT_EQ(Lines(outText).size(), 2u * (6 + 2));
  EXPECT_EQ(Lines(errText).size(), 2u * 2);
}

// Batching threads write while another keeps the stream busy with long
// lines, so their batches are often handed to the writer thread. Both
// streams go to one file, which shows the order the writes took: every
// line is whole, each thread's lines of a stream keep their order, its
// standard error line of a round follows that round's output, and all of
// it is written once the thread's FlushBatch returns.
TEST_F(LogTest, BatchesOfBusyStreamsKeepTheirOrder) {
  UseZone("UTC0");
  constexpr int kThreads = 6, kRounds = 400;
  constexpr std::size_t kLong = 64 * 1024;
  std::string text;
  {
    Capture out(STDOUT_FILENO);
    const int savedErr = dup(STDERR_FILENO);
    dup2(STDOUT_FILENO, STDERR_FILENO);
    std::atomic<int> running{kThreads};
    std::thread busy([&] {
      const std::string longLine(kLong, 'x');
      for (int i = 0; i < 400 && running.load() > 0; ++i) logx::Println(longLine);
    });
    std::vector<std::thread> threads;
    // Not vector<bool>: its bits share words, and each thread sets its own.
    std::vector<char> flushedWhole(kThreads, false);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        logx::SetBatching(true);
        const std::string tag = "t" + std::to_string(t) + " ";
        for (int r = 0; r < kRounds; ++r) {
          for (int k = 0; k < 5; ++k)
            logx::StdoutSink().LineOf({tag, "out ", std::to_string(r), " ", std::to_string(k)});
          logx::Printf(tag + "err " + std::to_string(r));
          if (r % 7 == 0) logx::WriteBatch();
        }
        logx::FlushBatch();
        // Everything this thread wrote is in the file now.
        std::string last = tag + "err " + std::to_string(kRounds - 1) + "\n";
        flushedWhole[std::size_t(t)] = out.Peek().find(last) != std::string::npos;
        logx::SetBatching(false);
        --running;
      });
    }
    for (auto& th : threads) th.join();
    busy.join();
    dup2(savedErr, STDERR_FILENO);
    close(savedErr);
    text = out.Text();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(flushedWhole[std::size_t(t)]) << t;
  }
  std::vector<int> nextOut(kThreads, 0), nextErr(kThreads, 0);
  const std::regex outLine(R"(t(\d+) out (\d+) (\d))"),
      errLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d t(\d+) err (\d+))");
  for (const std::string& line : Lines(text)) {
    if (line.find_first_not_of('x') == std::string::npos) {
      EXPECT_EQ(line.size(), kLong);
      continue;
    }
    std::smatch m;
    if (std::regex_match(line, m, outLine)) {
      const int t = std::stoi(m[1]), n = std::stoi(m[2]) * 5 + std::stoi(m[3]);
      ASSERT_EQ(n, nextOut[std::size_t(t)]) << line;
      ++nextOut[std::size_t(t)];
    } else if (std::regex_match(line, m, errLine)) {
      const int t = std::stoi(m[1]), r = std::stoi(m[2]);
      ASSERT_EQ(r, nextErr[std::size_t(t)]) << line;
      // This round's output came before (later rounds' may have too).
      ASSERT_GE(nextOut[std::size_t(t)], (r + 1) * 5) << line;
      ++nextErr[std::size_t(t)];
    } else {
      ADD_FAILURE() << "not a whole line: " << line.substr(0, 80);
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(nextOut[std::size_t(t)], kRounds * 5) << t;
    EXPECT_EQ(nextErr[std::size_t(t)], kRounds) << t;
  }
}

// Standard output is a small pipe, reopened non-blocking by PrepareStreams:
// a batching thread writes far more than it holds without ever waiting for
// it, also when writes are cut inside a line, while a reader takes the
// pipe's bytes only now and then. Every line that arrives is whole and in
// order, and the lines that arrive and the ones the notes say were dropped
// (if the reader was ever a second late) are all that were written.
TEST_F(LogTest, APipeThatTakesLittleNeverHoldsABatchingThread) {
  UseZone("UTC0");
  constexpr int kLines = 3000;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_GT(fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  Capture err(STDERR_FILENO);
  const int savedOut = dup(STDOUT_FILENO);
  dup2(p[1], STDOUT_FILENO);
  close(p[1]);
  logx::PrepareStreams();

  std::atomic<bool> written{false};
  std::thread writer([&] {
    logx::SetBatching(true);
    for (int i = 0; i < kLines; ++i) {
      // Lines of 10 to about 3,000 bytes: batches pass the pipe's size.
      logx::StdoutSink().LineOf({"line ", std::to_string(i), " ", std::string(i * 7 % 3000, 'x')});
      if (i % 5 == 0) logx::WriteBatch();
    }
    written = true;
    logx::SetBatching(false);
  });
  // The reader takes a little now and then, until the last writer is gone.
  std::string text;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) {
      text.append(buf, std::size_t(n));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  writer.join();
  EXPECT_TRUE(written);
  dup2(savedOut, STDOUT_FILENO);
  close(savedOut);
  reader.join();
  close(p[0]);

  int next = 0, arrived = 0;
  const std::regex line(R"(line (\d+) (x*))");
  for (const std::string& l : Lines(text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << "not a whole line: " << l.substr(0, 80);
    const int i = std::stoi(m[1]);
    ASSERT_GE(i, next) << "out of order";
    ASSERT_EQ(m[2].length(), i * 7 % 3000) << "line " << i << " cut";
    next = i + 1;
    ++arrived;
  }
  int dropped = 0;
  const std::string resumed = "log: standard output takes lines again; lines dropped: ";
  for (const std::string& l : Lines(err.Text())) {
    const std::size_t at = l.find(resumed);
    if (at != std::string::npos) dropped += std::stoi(l.substr(at + resumed.size()));
  }
  EXPECT_EQ(arrived + dropped, kLines);
}

}  // namespace
