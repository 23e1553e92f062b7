// Usage: fuzz_<target> [--seconds=N] [--corpus=DIR] [--seed=N] [INPUT_DIR|FILE]...
//   Every file under the inputs (seed corpora, kept regressions) runs first;
//   any failure there ends the run. Then, for N seconds (0: replay only),
//   inputs are mutated; those that reach new coverage are kept in memory and,
//   with --corpus, written to DIR. The last line reports
//   "fuzz: <target> execs=… edges=… corpus=… seconds=…".
//
// This file is compiled without coverage instrumentation.
#include "fuzz/driver.hpp"

#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

// A power of two, so the modulo in the coverage hook keeps the low 16 bits. counters and
// Fuzzer::seen both have this size and share the same slot index.
constexpr size_t kMapSize = 1 << 16;
uint8_t counters[kMapSize];
uintptr_t prevPc = 0;
// Gate for the coverage hook: true only around FuzzOne, so instrumented code that runs between
// inputs leaves the map alone.
bool tracing = false;

// The input being run, for the crash file.
const std::string* current = nullptr;
const char* targetName = "target";

// Xors each byte in and multiplies, wrapping modulo 2^64. The 16 hex digits and the terminator
// fill buf exactly. Equal inputs get equal names, so finding one again rewrites its file instead
// of adding another.
std::string hexHash(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Reached from FuzzFail and from the sanitizer's death callback. With no input running, current is
// null and nothing is written.
void saveCrash() {
  if (!current) return;
  const std::string name = "crash-" + hexHash(*current);
  if (FILE* f = std::fopen(name.c_str(), "wb")) {
    std::fwrite(current->data(), 1, current->size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz: %s: input saved as %s (%zu bytes)\n", targetName, name.c_str(), current->size());
  }
}

// Coarsens a hit count so that small changes in a loop's length do not count as news: 9 and 15
// both give 8, while 16 gives 16.
uint8_t bucket(uint8_t n) {
  if (n <= 3) return n;
  if (n <= 7) return 4;
  if (n <= 15) return 8;
  if (n <= 31) return 16;
  if (n <= 127) return 32;
  return 128;
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  if (!tracing) return;
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // The shift makes direction matter. With A=0x10 and B=0x20, A to B lands in slot 0x20^0x08=0x28
  // and B to A in 0x10^0x10=0. Without it both would share 0x30. Different edges can still collide
  // in one slot.
  const size_t at = (pc ^ prevPc) % kMapSize;
  prevPc = pc >> 1;
  // Stops at 255, since wrapping to 0 would make a very hot edge look as if it had not been hit.
  if (counters[at] != 255) ++counters[at];
}

void FuzzFail(const std::string& what) {
  std::fprintf(stderr, "fuzz: %s: property failed: %s\n", targetName, what.c_str());
  saveCrash();
  // Ends the process without running destructors or exit handlers, so the input has to be saved
  // before this call.
  std::_Exit(1);
}

namespace {

struct Fuzzer {
  std::vector<std::string> corpus;
  std::vector<uint8_t> seen = std::vector<uint8_t>(kMapSize, 0);  // buckets seen per slot, as bits
  uint64_t execs = 0;
  std::mt19937_64 rng{std::random_device{}()};

  // Runs one input; true when it reached something new.
  bool run(const std::string& in) {
    // Counts must describe this input alone, and a leftover prevPc would make its first edge
    // depend on the input before it.
    std::memset(counters, 0, sizeof counters);
    prevPc = 0;
    // Borrowed pointer, set before the target runs so that a crash inside FuzzOne can be saved,
    // and cleared before the caller's string can go away.
    current = &in;
    tracing = true;
    FuzzOne(in);
    tracing = false;
    current = nullptr;
    ++execs;
    bool fresh = false;
    for (size_t i = 0; i < kMapSize; ++i) {
      if (!counters[i]) continue;
      const uint8_t b = bucket(counters[i]);
      // New means that the bucket shares no bit with those recorded for this slot. The loop goes
      // on after the first find so that everything this input reached is recorded at once.
      if (!(seen[i] & b)) {
        seen[i] |= b;
        fresh = true;
      }
    }
    return fresh;
  }

  size_t edges() const {
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [](uint8_t b) { return b != 0; }));
  }

  // Gives 0 to n-1, and 0 for n=0 to avoid a modulo by zero. Code that uses the result as an index
  // must still rule out an empty container.
  size_t pick(size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; }

  // Works on its own copy, so the corpus entry it starts from stays as it was. One to four random
  // edits are applied, each to the result of the one before.
  std::string mutate(std::string s) {
    const auto& dict = FuzzDictionary();
    const int rounds = 1 + static_cast<int>(pick(4));
    for (int r = 0; r < rounds; ++r) {
      switch (pick(9)) {
        case 0:
          if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
          break;
        case 1:
          if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
          break;
        // Choosing among size+1 positions allows appending, and makes this edit work on an empty
        // string too.
        case 2: s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), static_cast<char>(rng())); break;
        case 3:
          if (!s.empty()) {
            const size_t at = pick(s.size());
            // Removes 1 to 8 bytes without passing the end: with size 10 and at=7 the count is 1
            // to 3.
            s.erase(at, 1 + pick(std::min<size_t>(8, s.size() - at)));
          }
          break;
        case 4:
          if (!s.empty()) {  // duplicate a piece
            const size_t at = pick(s.size());
            // substr stops at the end, so the piece may be shorter than asked. It is a copy
            // because the insertion shifts the bytes of s.
            const std::string piece = s.substr(at, 1 + pick(16));
            s.insert(pick(s.size() + 1), piece);
          }
          break;
        case 5:
          if (!dict.empty()) s.insert(pick(s.size() + 1), dict[pick(dict.size())]);
          break;
        case 6:
          if (!corpus.empty()) {  // splice with another input
            const std::string& o = corpus[pick(corpus.size())];
            // A prefix of s followed by a suffix of o. Either may be empty, as both picks include
            // the full length.
            s = s.substr(0, pick(s.size() + 1)) + o.substr(pick(o.size() + 1));
          }
          break;
        case 7:
          if (!s.empty()) {  // interesting byte values
            static const char values[] = {0, 1, '\x7f', '\x80', '\xff', '\xc2', '\xe2', '\xf0', '"', '\\', '\n', ','};
            s[pick(s.size())] = values[pick(sizeof values)];
          }
          break;
        case 8:
          if (s.size() > 1) s.resize(pick(s.size()));
          break;
      }
    }
    // Bounds growth, since kept inputs are mutated again and again. Replayed inputs are not cut.
    if (s.size() > 64 * 1024) s.resize(64 * 1024);
    return s;
  }
};

void collect(const std::filesystem::path& p, std::vector<std::string>& out) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec))
      if (e.is_regular_file()) files.push_back(e.path());
    // Directory order is unspecified. Sorting keeps the replay order stable, and with it which
    // inputs are the first to show new coverage and join the corpus.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) collect(f, out);
    return;
  }
  // Paths that do not exist or are not regular files are passed over silently.
  if (!std::filesystem::is_regular_file(p, ec)) return;
  std::ifstream in(p, std::ios::binary);
  out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  targetName = std::strrchr(argv[0], '/') ? std::strrchr(argv[0], '/') + 1 : argv[0];
  // A sanitizer report ends the process without passing through FuzzFail, so saving the input
  // there needs this hook, set before any input runs.
  __sanitizer_set_death_callback(saveCrash);
  double seconds = 0;
  std::string corpusDir;
  // A fixed seed repeats the same mutations (the test run's short pass);
  // without one every run explores anew.
  uint64_t seed = std::random_device{}();
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(argv[i] + 10);
    else if (a.rfind("--corpus=", 0) == 0) corpusDir = std::string(a.substr(9));
    else if (a.rfind("--seed=", 0) == 0) seed = std::strtoull(argv[i] + 7, nullptr, 10);
    else collect(argv[i], inputs);
  }
  if (!corpusDir.empty()) {
    std::filesystem::create_directories(corpusDir);
    collect(corpusDir, inputs);
  }
  Fuzzer f;
  // Replaces the random seeding from the member initializer before the first mutation, so --seed
  // governs what pick and mutate choose.
  f.rng.seed(seed);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& in : inputs) {
    // Replayed inputs that add no coverage are run but not kept as starting points for mutation.
    if (f.run(in)) f.corpus.push_back(in);
  }
  // Mutation needs a starting point: with an empty corpus, pick would return 0 and index past the
  // end.
  if (f.corpus.empty()) f.corpus.push_back("");
  const size_t replayed = inputs.size();
  // Counted from before the replay: with --seconds=10 and a replay of 3 seconds, 7 remain for
  // mutation. With 0 the loop below is not entered.
  const auto deadline = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // The clock is read once per batch of 64, so a run can pass its deadline by the rest of a
    // batch.
    for (int k = 0; k < 64; ++k) {
      std::string in = f.mutate(f.corpus[f.pick(f.corpus.size())]);
      if (f.run(in)) {
        f.corpus.push_back(in);
        if (!corpusDir.empty()) {
          std::ofstream out(corpusDir + "/" + hexHash(in), std::ios::binary);
          out << in;
        }
      }
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("fuzz: %s replayed=%zu execs=%llu edges=%zu corpus=%zu seconds=%.0f\n", targetName, replayed,
              static_cast<unsigned long long>(f.execs), f.edges(), f.corpus.size(), took);
  return 0;
}
