// A small coverage-guided fuzzer for g++ builds (no libFuzzer needed).
//
// Each target defines
//   void FuzzOne(std::string_view data);
// and calls FuzzCheck for its property; a failed check or any sanitizer
// report saves the input as "crash-<hash>" in the working folder and ends the
// run with a non-zero status.
//
// Coverage comes from -fsanitize-coverage=trace-pc: every basic block of
// the instrumented code calls __sanitizer_cov_trace_pc, which the driver
// folds into an edge map with hit-count buckets (as AFL does). An input
// that reaches a new edge or bucket joins the corpus.
#pragma once

#include <string>
#include <string_view>
#include <vector>

void FuzzOne(std::string_view data);

// Extra tokens the mutator splices in (keywords, delimiters); optional.
const std::vector<std::string>& FuzzDictionary();

[[noreturn]] void FuzzFail(const std::string& what);
inline void FuzzCheck(bool ok, const std::string& what) {
  if (!ok) FuzzFail(what);
}
