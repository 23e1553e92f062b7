// The Windows command line of an argument list (os::QuoteCommandLine).
// Everywhere: the exact text for a table of hard cases. On Windows the same
// table goes back through CommandLineToArgvW and through the C runtime of a
// real child (this test program, run again) and must come back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/process.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "os/pipe.hpp"
#endif

namespace tavrel::os {
namespace {

struct QuoteCase {
  const char* name;
  std::vector<std::string> args;
  std::string line;
};

const std::vector<QuoteCase>& quoteCases() {
  static const std::vector<QuoteCase> cases = {
      {"plain", {"prog", "a", "b"}, "prog a b"},
      {"spaces", {"prog", "a b", "c\td"}, "prog \"a b\" \"c\td\""},
      {"empty", {"prog", "", "x", ""}, "prog \"\" x \"\""},
      {"quotes", {"prog", "say \"hi\"", "\"", "a\"b"}, "prog \"say \\\"hi\\\"\" \"\\\"\" \"a\\\"b\""},
      {"backslashes kept", {"prog", "C:\\dir\\file", "\\\\server\\share"}, "prog C:\\dir\\file \\\\server\\share"},
      {"trailing backslash in quotes", {"prog", "C:\\my dir\\", "a b\\\\"}, "prog \"C:\\my dir\\\\\" \"a b\\\\\\\\\""},
      {"backslashes before a quote", {"prog", "a\\\"b", "x\\\\\"y"}, "prog \"a\\\\\\\"b\" \"x\\\\\\\\\\\"y\""},
      {"trailing backslash bare", {"prog", "C:\\dir\\"}, "prog C:\\dir\\"},
      {"program with spaces", {"C:\\Program Files\\Tavrel\\ffmpeg.exe", "-i", "in.mp4"},
       "\"C:\\Program Files\\Tavrel\\ffmpeg.exe\" -i in.mp4"},
      {"non-ASCII", {"prog", "Ærøskøbing", "видео клип.mp4", "日本"},
       "prog Ærøskøbing \"видео клип.mp4\" 日本"},
      {"filter graph", {"prog", "-vf", "ass=filename='C\\:/a b/s.ass':fontsdir=f", "%PATH%", "a,b;c[d]"},
       "prog -vf \"ass=filename='C\\:/a b/s.ass':fontsdir=f\" %PATH% a,b;c[d]"},
  };
  return cases;
}

TEST(CommandLine, QuotesAsTheWindowsParsersReadBack) {
  for (const auto& c : quoteCases()) EXPECT_EQ(QuoteCommandLine(c.args), c.line) << c.name;
}

#ifdef _WIN32

std::wstring wide(const std::string& s) {
  std::wstring w(s.size() + 1, L'\0');
  w.resize(static_cast<size_t>(::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                                                     static_cast<int>(w.size()))));
  return w;
}

std::string narrow(const std::wstring& w) {
  std::string s(w.size() * 4 + 1, '\0');
  s.resize(static_cast<size_t>(::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(),
                                                     static_cast<int>(s.size()), nullptr, nullptr)));
  return s;
}

TEST(CommandLine, RoundTripsThroughCommandLineToArgvW) {
  for (const auto& c : quoteCases()) {
    int n = 0;
    LPWSTR* argv = ::CommandLineToArgvW(wide(QuoteCommandLine(c.args)).c_str(), &n);
    ASSERT_NE(argv, nullptr) << c.name;
    std::vector<std::string> back;
    for (int i = 0; i < n; ++i) back.push_back(narrow(argv[i]));
    ::LocalFree(argv);
    EXPECT_EQ(back, c.args) << c.name;
  }
}

// The child side: this program, started with TAVREL_OS_TEST_CHILD=argv,
// prints the arguments its C runtime parsed (after GoogleTest's own flags
// are taken out) as hex, one per line.
TEST(CommandLineChild, PrintArguments) {
  const char* mode = std::getenv("TAVREL_OS_TEST_CHILD");
  if (!mode || std::string(mode) != "argv") GTEST_SKIP() << "only run as the child of RoundTripsThroughTheCRuntime";
  std::string out;
  for (int i = 1; i < __argc; ++i) {
    static const char* kHex = "0123456789abcdef";
    out += "arg:";
    for (unsigned char ch : std::string(__argv[i])) {
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
    out += '\n';
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

std::string unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

TEST(CommandLine, RoundTripsThroughTheCRuntimeOfAChild) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TAVREL_OS_TEST_CHILD", L"argv"));
  for (const auto& c : quoteCases()) {
    // The C runtime reads arguments in the ANSI code page: only cases it
    // can hold are sent (a Unicode program reads them with wmain).
    bool ascii = true;
    for (const auto& a : c.args)
      for (unsigned char ch : a) ascii = ascii && ch < 0x80;
    if (!ascii) continue;
    std::vector<std::string> args = {narrow(self), "--gtest_filter=CommandLineChild.PrintArguments"};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    PipedChild child;
    StartStep step;
    ASSERT_EQ(StartPiped(args, "", &child, &step), 0) << c.name << ": " << errno;
    std::string out;
    char buf[4096];
    for (int64_t n; (n = ReadSome(child.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    for (int64_t n; (n = ReadSome(child.err, buf, sizeof buf)) > 0;) {
    }
    CloseHandle(child.out);
    CloseHandle(child.err);
    ExitStatus st;
    ASSERT_EQ(Reap(child.pid, &st), 0);
    EXPECT_TRUE(st.exited && st.code == 0) << c.name;
    std::vector<std::string> back;
    for (size_t at = 0; (at = out.find("arg:", at)) != std::string::npos;) {
      const size_t end = out.find_first_of("\r\n", at);
      back.push_back(unhex(out.substr(at + 4, end - at - 4)));
      at = end;
    }
    // GoogleTest reads its flag without taking it out of the runtime's list.
    if (!back.empty() && back[0].starts_with("--gtest_filter=")) back.erase(back.begin());
    EXPECT_EQ(back, std::vector<std::string>(c.args.begin() + 1, c.args.end())) << c.name;
  }
  ::SetEnvironmentVariableW(L"TAVREL_OS_TEST_CHILD", nullptr);
}

#endif

}  // namespace
}  // namespace tavrel::os
