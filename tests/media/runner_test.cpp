#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/fs.hpp"
#include "fixture.hpp"
#include "media/internal.hpp"

using namespace std::chrono_literals;

namespace tavrel::media {
namespace {

using testing::TempDir;
using testing::writeFile;
using testing::writeScript;

TEST(RunError, MessageFormsAndPayload) {
  struct Case {
    RunError r;
    std::string want;
  };
  // An empty Stderr drops the colon and what follows it, so the message ends at the exit code. The
  // third case pairs exit code -1 with a cause, the shape a failed start takes.
  std::vector<Case> cases = {
      {{"render", 1, "Invalid argument", std::nullopt}, "ffmpeg render failed (exit 1): Invalid argument"},
      {{"probe", 1, "", std::nullopt}, "ffmpeg probe failed (exit 1)"},
      {{"grab-frame", -1, "", errors::New("fork/exec x: no such file or directory")}, "ffmpeg grab-frame failed (exit -1)"},
      {{"preview", 234, "a\nb", std::nullopt}, "ffmpeg preview failed (exit 234): a\nb"},
  };
  for (const auto& c : cases) {
    Error err = NewRunError(c.r);
    EXPECT_EQ(err.message(), c.want);
    const RunError* got = errors::As<RunError>(err);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Stage, c.r.Stage);
    EXPECT_EQ(got->ExitCode, c.r.ExitCode);
    // The cause is reachable but never part of the message.
    EXPECT_EQ(err.cause() != nullptr, c.r.Err.has_value());
    if (c.r.Err) {
      EXPECT_TRUE(errors::Is(err, *c.r.Err));
    }
  }
}

TEST(ErrWriter, KeepsTheTailAndTrimsTrailingLineBreaks) {
  errWriter w;
  EXPECT_EQ(w.Write(std::string(5000, 'a')), 5000u);
  // 10000 bytes have now been written and 8192 are kept, so the oldest 1808 fall out: 3192 of the
  // first letter remain, followed by all 5000 of the second.
  EXPECT_EQ(w.Write(std::string(5000, 'b')), 5000u);
  EXPECT_EQ(w.buf.size(), 8192u);
  EXPECT_EQ(w.buf, std::string(3192, 'a') + std::string(5000, 'b'));
  // A single write larger than the buffer still reports its full length, 9000 + 3 + 4 = 9007. The
  // buffer then holds 8185 + 3 + 4 = 8192 bytes, and String() leaves out the four trailing line
  // breaks, which stay in buf.
  EXPECT_EQ(w.Write(std::string(9000, 'c') + "end\r\n\n\r"), 9007u);
  EXPECT_EQ(w.buf.size(), 8192u);
  EXPECT_EQ(w.String(), std::string(8185, 'c') + "end");

  // Only line breaks at the end go; those between lines survive.
  errWriter lines;
  lines.Write("first\r\nsecond\n");
  EXPECT_EQ(lines.String(), "first\r\nsecond");
  errWriter blank;
  blank.Write("\r\n\n");
  EXPECT_EQ(blank.String(), "");
}

class Runner : public ::testing::Test {
 protected:
  TempDir dir_;
  execRunner runner_;
};

TEST_F(Runner, FailingToolKeepsTheLast8192BytesOfStderr) {
  TAVREL_POSIX_ONLY("shell scripts as tools; windows_test.cpp has the Windows form");
  std::string data;
  for (int i = 0; data.size() < 20000; i++) data += fmt::format("[{:05d}] something went wrong\n", i);
  data.resize(19999);
  data += "\n";  // 20 000 bytes, ending in a line feed
  writeFile(dir_.file("stderr.txt"), data);
  std::string tool = dir_.file("tool.sh");
  writeScript(tool, "cat " + dir_.file("stderr.txt") + " >&2\nexit 1");

  auto res = runner_.Run(Context::Background(), "render", "", {tool, "-v", "error"}, nullptr);
  ASSERT_FALSE(res.has_value());
  const RunError* r = errors::As<RunError>(res.error());
  ASSERT_NE(r, nullptr);
  std::string tail = data.substr(20000 - 8192);
  tail.pop_back();
  EXPECT_EQ(r->Stderr, tail);
  EXPECT_EQ(r->Stderr.size(), 8191u);
  EXPECT_EQ(r->ExitCode, 1);
  EXPECT_EQ(r->Stage, "render");
  EXPECT_EQ(res.error().message(), "ffmpeg render failed (exit 1): " + tail);

  std::string quiet = dir_.file("quiet.sh");
  writeScript(quiet, "exit 1");
  auto out = runner_.Output(Context::Background(), "probe", "", {quiet});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "ffmpeg probe failed (exit 1)");
}

TEST_F(Runner, StartFailuresAreRunErrorsWithTheCauseKept) {
  TAVREL_POSIX_ONLY("shell scripts as tools; windows_test.cpp has the Windows form");
  auto missing = runner_.Output(Context::Background(), "probe", "", {dir_.file("no-ffprobe")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "ffmpeg probe failed (exit -1)");
  ASSERT_NE(errors::As<RunError>(missing.error()), nullptr);
  EXPECT_EQ(errors::As<RunError>(missing.error())->ExitCode, -1);
  EXPECT_TRUE(fs::isNotExist(missing.error()));

  std::string plain = dir_.file("plain");
  writeFile(plain, "data");
  auto denied = runner_.Run(Context::Background(), "render", "", {plain}, nullptr);
  ASSERT_FALSE(denied.has_value());
  const auto* sys = errors::As<fs::SysError>(denied.error());
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->errnum, EACCES);

  auto empty = runner_.Run(Context::Background(), "render", "", {}, nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "ffmpeg render failed (exit -1)");
  ASSERT_NE(empty.error().cause(), nullptr);
  EXPECT_EQ(empty.error().cause()->message(), "ffmpeg: executable not found");
}

#ifndef _WIN32  // a shell script as the tool; windows_test.cpp has the Windows form
TEST_F(Runner, WorkingFolderUsesAnAbsoluteExecutable) {
  ASSERT_TRUE(fs::mkdirAll(dir_.file("bin")));
  ASSERT_TRUE(fs::mkdirAll(dir_.file("work")));
  writeScript(dir_.file("bin/tool.sh"), "echo \"$0\"\npwd");
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);

  std::vector<std::string> args = {"bin/tool.sh"};
  auto out = runner_.Output(Context::Background(), "probe", dir_.file("work"), args);
  auto shell = runner_.Output(Context::Background(), "probe", dir_.file("work"), {"sh", "-c", "echo $0"});
  ASSERT_EQ(::chdir(old), 0);

  ASSERT_TRUE(out.has_value()) << out.error().message();
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
  std::string cwd = fs::join(real, "work");
  std::string absTool = fs::join(dir_.path(), "bin/tool.sh");
  EXPECT_TRUE(*out == absTool + "\n" + cwd + "\n" || *out == fs::join(real, "bin/tool.sh") + "\n" + cwd + "\n")
      << *out;
  EXPECT_EQ(args, std::vector<std::string>{"bin/tool.sh"});  // the caller's list is untouched
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(*shell, "sh\n");  // a bare name is passed as it is
  EXPECT_EQ(absoluteExecutable("ffmpeg"), "ffmpeg");
  EXPECT_EQ(absoluteExecutable("/usr/bin/ffmpeg"), "/usr/bin/ffmpeg");
}
#endif

TEST_F(Runner, CancelledRunReturnsTheContextErrorQuickly) {
  TAVREL_POSIX_ONLY("shell scripts as tools; windows_test.cpp has the Windows form");
  std::string tool = dir_.file("slow.sh");
  writeScript(tool, "echo started\nsleep 30");
  struct Case {
    std::string name;
    bool deadline;
  };
  for (const Case& c : {Case{"cancel", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.deadline ? Context::WithTimeout(Context::Background(), 300ms)
                                    : Context::WithCancel(Context::Background());
    auto began = std::chrono::steady_clock::now();
    auto res = runner_.Run(ctx, "render", "", {tool}, [&, cancel = cancel](std::string_view) {
      if (!c.deadline) {
        std::thread([cancel] {
          std::this_thread::sleep_for(100ms);
          cancel();
        }).detach();
      }
    });
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(errors::As<RunError>(res.error()), nullptr);
    EXPECT_TRUE(errors::Is(res.error(), c.deadline ? ErrDeadlineExceeded : ErrCanceled));
    cancel();
  }
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto out = runner_.Output(done, "probe", "", {tool});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(errors::Is(out.error(), ErrCanceled));
}

TEST(ProgressCounter, DeliversNonDecreasingFractions) {
  std::vector<double> got;
  auto pc = newProgressCounter(10000, [&](double x) { got.push_back(x); });
  struct Step {
    std::string line;
    std::vector<double> delivered;
  };
  // The steps share one counter, so their order matters. With a total of 10000 ms, 5000000 µs
  // gives 0.5; the following 4000000 would give 0.4 and is dropped, while an equal value is
  // delivered again. out_time_ms is read as microseconds too, and 99000000 is capped at 1.0.
  std::vector<Step> steps = {
      {"out_time_us=5000000", {0.5}},
      {"out_time_us=4000000", {}},
      {"out_time_ms=5000000", {0.5}},
      {"out_time=00:00:05.000000", {}},
      {"frame=120", {}},
      {"no equals sign", {}},
      {" out_time_us=9000000", {}},  // keys are compared exactly
      {"out_time_us= 6000000 ", {0.6}},
      {"out_time_us=99000000", {1.0}},
      {"progress=continue", {}},
      {"progress= end", {1.0}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    got.clear();
    pc.line(s.line);
    EXPECT_EQ(got, s.delivered);
  }

  auto fresh = newProgressCounter(10000, [&](double x) { got.push_back(x); });
  got.clear();
  fresh.line("out_time_us=-7");
  fresh.line("out_time_us=N/A");
  // Equal values are delivered again, as seen above, so a single 0.0 means that just one of these
  // two lines was reported.
  EXPECT_EQ(got, std::vector<double>{0.0});

  // With a total of zero there is nothing to divide by: time lines report 0.0 and only the end
  // line reports 1.0.
  auto zero = newProgressCounter(0, [&](double x) { got.push_back(x); });
  got.clear();
  zero.line("out_time_us=5000000");
  zero.line("out_time_ms=7000000");
  zero.line("progress=end");
  EXPECT_EQ(got, (std::vector<double>{0.0, 0.0, 1.0}));

  auto silent = newProgressCounter(1000, nullptr);
  silent.line("out_time_us=500000");  // no callback: nothing to do, no crash
  // The line would have meant 0.5, yet last stays at -1, below any real fraction, so without a
  // callback no state is updated either.
  EXPECT_EQ(silent.last, -1);
}

}  // namespace
}  // namespace tavrel::media
