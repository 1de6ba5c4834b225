// The litmus transcript reader, on text as litmus 0.13 prints it to a file
// or pipe: each test line drawn twice with a carriage return between, a
// failure reason that runs over a line end, a warning on a line of its own.
#include "tests/interop/litmus_report.h"

#include <gtest/gtest.h>

namespace interop {
namespace {

// Feeds ParseLitmus two transcripts and compares the report field by field. The long one mixes
// passes, failures, warnings, a skip and a crash around a summary, and ends in a test line with no
// outcome; the short one stops before any summary. The two tests share no state beyond this
// constant, whose entries must stay in step with the want table and the totals checked after it.
const char kTranscript[] =
    "-> running `locks':\n"
    "\r 0. init.................. \r 0. init.................. pass\n"
    "\r11. owner_modify.......... \r11. owner_modify.......... FAIL (PROPPATCH on locked resouce "
    "on `/disk/test/litmus/lockme': http://127.0.0.1:1/disk/test/litmus/lockme: 403 Forbidden\n"
    ")\n"
    "\r18. cond_put_corrupt_token WARNING: PUT failed with 412 not 423\n"
    "    ...................... pass (with 1 warning)\n"
    "    ...................... \r19. complex_cond_put...... pass\n"
    "\r23. lock_shared........... \r23. lock_shared........... FAIL (LOCK on `/x': 501 Not "
    "Implemented)\n"
    "\r24. notowner_modify....... \r24. notowner_modify....... SKIPPED\n"
    "\r25. propget............... \x1b[43;01mWARNING:\x1b[00m odd\n"
    "    ...................... \x1b[43;01mWARNING:\x1b[00m odder\n"
    "    ...................... pass (with 2 warnings)\n"
    "\r26. crash................. \r26. crash................. FAILED - segmentation fault\n"
    "-> 1 test was skipped.\n"
    "<- summary for `locks': of 7 tests run: 4 passed, 3 failed. 57.1%\n"
    "-> 2 warnings were issued.\n"
    "\r27. cut................... ";

TEST(LitmusReport, ReadsEveryOutcomeForm) {
  LitmusReport r = ParseLitmus(kTranscript);
  struct Want {
    int number;
    const char* name;
    Outcome outcome;
    const char* detail;
  };
  // Colour codes are stripped from warnings, and two warnings of one test are joined by a line
  // end: "odd\nodder". A failure keeps its parentheses and inner line end. A crash and a line that
  // just stops both count as kAborted, but only the crash has a detail.
  const Want want[] = {
      {0, "init", Outcome::kPass, ""},
      {11, "owner_modify", Outcome::kFail,
       "(PROPPATCH on locked resouce on `/disk/test/litmus/lockme': "
       "http://127.0.0.1:1/disk/test/litmus/lockme: 403 Forbidden\n)"},
      {18, "cond_put_corrupt_token", Outcome::kWarning, "PUT failed with 412 not 423"},
      {19, "complex_cond_put", Outcome::kPass, ""},
      {23, "lock_shared", Outcome::kFail, "(LOCK on `/x': 501 Not Implemented)"},
      {24, "notowner_modify", Outcome::kSkipped, ""},
      {25, "propget", Outcome::kWarning, "odd\nodder"},
      {26, "crash", Outcome::kAborted, "FAILED - segmentation fault"},
      {27, "cut", Outcome::kAborted, ""},
  };
  // Must be fatal: the loop indexes r.tests by the size of want.
  ASSERT_EQ(r.tests.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(r.tests[i].number, want[i].number);
    EXPECT_EQ(r.tests[i].name, want[i].name);
    EXPECT_EQ(OutcomeName(r.tests[i].outcome), OutcomeName(want[i].outcome));
    EXPECT_EQ(r.tests[i].detail, want[i].detail);
  }
  EXPECT_EQ(r.suite, "locks");
  // Warnings count as passed and the crash as failed: 0, 18, 19 and 25 make 4, 11, 23 and 26 make
  // 3, together 7. The skipped test 24 stays outside that sum, and 27 comes after the summary.
  EXPECT_EQ(r.run, 7);
  EXPECT_EQ(r.passed, 4);
  EXPECT_EQ(r.failed, 3);
  EXPECT_EQ(r.skipped, 1);
}

TEST(LitmusReport, NoSummaryWhenLitmusStoppedEarly) {
  LitmusReport r = ParseLitmus("-> running `basic':\n\r 0. init.................. ");
  ASSERT_EQ(r.tests.size(), 1u);
  EXPECT_EQ(r.tests[0].outcome, Outcome::kAborted);
  // -1 tells a missing summary from one that counted zero tests.
  EXPECT_EQ(r.run, -1);
  // The name comes from the summary, not from the "running" line, so it stays empty here.
  EXPECT_EQ(r.suite, "");
}

}  // namespace
}  // namespace interop
