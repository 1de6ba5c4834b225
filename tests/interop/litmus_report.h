// Reads the transcript that litmus prints for one suite: one outcome per
// numbered test ("12. delete_coll........... pass"), the skipped count and
// the suite's closing summary line. Pure functions, no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace interop {

enum class Outcome { kPass, kWarning, kFail, kSkipped, kAborted };

// "pass", "WARNING", "FAIL", "SKIPPED", "ABORTED".
std::string_view OutcomeName(Outcome o);

// One numbered test of a suite. Numbers tell tests of the same name apart
// (litmus runs "propget" after every step that changes properties).
struct LitmusTest {
  int number = -1;
  std::string name;
  Outcome outcome = Outcome::kAborted;
  std::string detail;  // the failure reason or warning text, as printed
};

struct LitmusReport {
  std::vector<LitmusTest> tests;  // in the order printed
  // From "<- summary for `S': of R tests run: P passed, F failed."; -1
  // when the line is missing (litmus stopped early).
  std::string suite;
  int run = -1, passed = -1, failed = -1;
  int skipped = 0;  // from "-> N tests were skipped."
};

// Parses what one litmus suite wrote to its standard output. A test whose
// line never got an outcome is reported as kAborted.
LitmusReport ParseLitmus(std::string_view transcript);

}  // namespace interop
