// The contract between a fuzz target and the engine (AFL++, fuzz/README.md).
//
// Each target defines
//   void FuzzOne(std::string_view data);
//   const std::vector<std::string>& FuzzDictionary();
// and calls FuzzCheck for its property. A failed check prints what failed
// and aborts, so that AFL++ (and a sanitizer report, which aborts too)
// counts the input as a crash.
//
// driver.cpp supplies the standard entry LLVMFuzzerTestOneInput over
// FuzzOne and the program's main: the replay of kept inputs, the dictionary
// in AFL++'s -x format, and the persistent loop that reads AFL++'s shared
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

void FuzzOne(std::string_view data);

// Tokens the engine splices in (keywords, delimiters); may be empty.
const std::vector<std::string>& FuzzDictionary();

[[noreturn]] void FuzzFail(const std::string& what);
inline void FuzzCheck(bool ok, const std::string& what) {
  if (!ok) FuzzFail(what);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
