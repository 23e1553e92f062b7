// The program around a fuzz target, built by AFL++'s compiler.
//
//   fuzz_<target> INPUT_DIR|FILE...
//       Replay: every file under the inputs (seeds, kept regressions, a
//       crash found by make fuzz) runs once, in name order. A failure names
//       the file and aborts; the last line is "fuzz: <target> replayed=N".
//   fuzz_<target> --dictionary=FILE
//       Writes FuzzDictionary() as an AFL++ dictionary (afl-fuzz -x FILE).
//   fuzz_<target>
//       Under afl-fuzz: the persistent loop, one input after another from
//       AFL++'s shared memory in the same process (forked anew by the
//       fork server every kLoop inputs). Run alone: one input from standard
//       input.
//
// Persistent mode is written out here with AFL++'s macros rather than
// taken from Debian's libAFLDriver.a: the same program then also replays
// folders in name order, names the input that failed and writes the
// dictionary, which that driver's own main cannot.
#include "fuzz/driver.hpp"

#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

// AFL++'s shared-memory input buffer and its length (defined by afl-cc).
__AFL_FUZZ_INIT();

namespace {

// Inputs per process before the fork server starts a fresh one: state a
// target keeps between inputs cannot pile up for long.
constexpr unsigned kLoop = 10000;

const char* targetName = "target";
// The replayed file being run, named when it fails.
const std::string* replaying = nullptr;

void nameFailingInput() {
  if (replaying) std::fprintf(stderr, "fuzz: %s: failing input: %s\n", targetName, replaying->c_str());
}

void collect(const std::filesystem::path& p, std::vector<std::filesystem::path>& out) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(p, ec))
      if (e.is_regular_file()) out.push_back(e.path());
  } else if (std::filesystem::is_regular_file(p, ec)) {
    out.push_back(p);
  } else {
    std::fprintf(stderr, "fuzz: %s: no such input: %s\n", targetName, p.c_str());
    std::exit(2);
  }
}

int replay(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) collect(argv[i], files);
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string name = f.string();
    replaying = &name;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    replaying = nullptr;
  }
  std::printf("fuzz: %s replayed=%zu\n", targetName, files.size());
  return 0;
}

// One token per line, name="bytes", with \\, \" and \xNN escapes (the only
// ones afl-fuzz reads). afl-fuzz refuses tokens over 128 bytes.
int writeDictionary(const char* path) {
  std::string text;
  size_t n = 0;
  for (const auto& token : FuzzDictionary()) {
    if (token.empty() || token.size() > 128) {
      std::fprintf(stderr, "fuzz: %s: dictionary token of %zu bytes left out\n", targetName, token.size());
      continue;
    }
    text += "t" + std::to_string(n++) + "=\"";
    for (unsigned char c : token) {
      if (c == '"' || c == '\\') {
        text += '\\';
        text += static_cast<char>(c);
      } else if (c >= 0x20 && c < 0x7f) {
        text += static_cast<char>(c);
      } else {
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        text += esc;
      }
    }
    text += "\"\n";
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "fuzz: %s: cannot write %s\n", targetName, path);
    return 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

void FuzzFail(const std::string& what) {
  std::fprintf(stderr, "fuzz: %s: property failed: %s\n", targetName, what.c_str());
  nameFailingInput();
  std::abort();
}

int main(int argc, char** argv) {
  targetName = std::strrchr(argv[0], '/') ? std::strrchr(argv[0], '/') + 1 : argv[0];
  __sanitizer_set_death_callback(nameFailingInput);
  if (argc == 2 && std::strncmp(argv[1], "--dictionary=", 13) == 0) return writeDictionary(argv[1] + 13);
  if (argc > 1) return replay(argc, argv);

  __AFL_INIT();
  const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(kLoop)) {
    const size_t len = __AFL_FUZZ_TESTCASE_LEN;
    LLVMFuzzerTestOneInput(buf, len);
  }
  return 0;
}
