// The media layer on Windows: executable paths as Windows reads them, and
// filter graphs from folders whose names hold the graph's own characters,
// run by the real ffmpeg.exe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "fixture.hpp"
#include "media/internal.hpp"

namespace tavrel::media {
namespace {

TEST(WindowsRunner, RelativeExecutablesWithAFolderPartBecomeAbsolute) {
  const std::string cwd = u8Text(std::filesystem::current_path());
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ffmpeg", "ffmpeg"},
      {"ffmpeg.exe", "ffmpeg.exe"},
      {"C:\\Tools\\ffmpeg.exe", "C:\\Tools\\ffmpeg.exe"},
      {"\\\\server\\share\\ffmpeg.exe", "\\\\server\\share\\ffmpeg.exe"},
      {"bin\\ffmpeg.exe", cwd + "\\bin\\ffmpeg.exe"},
      {"bin/ffmpeg.exe", cwd + "\\bin\\ffmpeg.exe"},
      {"..\\tools\\ffmpeg.exe", u8Text((std::filesystem::current_path().parent_path() / "tools" / "ffmpeg.exe"))},
  };
  for (const auto& c : cases) EXPECT_EQ(absoluteExecutable(c.in), c.want) << c.in;
}

TEST(WindowsRunner, RelativeToolRunsInAnotherWorkingFolder) {
  testing::TempDir t;
  ASSERT_TRUE(fs::mkdirAll(t.file("bin")));
  ASSERT_TRUE(fs::mkdirAll(t.file("work")));
  auto tool = process::LookPath("ffprobe");
  ASSERT_TRUE(tool) << tool.error().message();
  std::filesystem::copy_file(u8Path(*tool), u8Path(t.file("bin/ffprobe.exe")));
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(u8Path(t.path()));
  const std::vector<std::string> args = {"bin\\ffprobe.exe", "-version"};
  auto out = ExecRunner()->Output(Context::Background(), "probe", t.file("work"), args);
  std::filesystem::current_path(old);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("ffprobe version"), std::string::npos) << *out;
  EXPECT_EQ(args[0], "bin\\ffprobe.exe");  // the caller's list is untouched
}

// cmd.exe stands in for a tool: it writes 20 000 bytes to standard error
// (its "type" of a file) and exits 1.
TEST(WindowsRunner, FailingToolKeepsTheLast8192BytesOfStderr) {
  testing::TempDir t;
  std::string data;
  for (int i = 0; data.size() < 20000; i++) data += fmt::format("[{:05d}] something went wrong\r\n", i);
  data.resize(19998);
  data += "\r\n";
  testing::writeFile(t.file("stderr.txt"), data);
  std::string file = t.file("stderr.txt");
  std::replace(file.begin(), file.end(), '/', '\\');
  auto res = ExecRunner()->Run(Context::Background(), "render", "", {"cmd", "/c", "type " + file + " 1>&2& exit 1"},
                               nullptr);
  ASSERT_FALSE(res.has_value());
  const RunError* r = errors::As<RunError>(res.error());
  ASSERT_NE(r, nullptr);
  std::string tail = data.substr(20000 - 8192);
  tail.resize(tail.size() - 2);
  EXPECT_EQ(r->Stderr, tail);
  EXPECT_EQ(r->ExitCode, 1);
  EXPECT_EQ(res.error().message(), "ffmpeg render failed (exit 1): " + tail);

  auto quiet = ExecRunner()->Output(Context::Background(), "probe", "", {"cmd", "/c", "exit 1"});
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().message(), "ffmpeg probe failed (exit 1)");

  auto missing = ExecRunner()->Output(Context::Background(), "probe", "", {t.file("no-ffprobe.exe")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "ffmpeg probe failed (exit -1)");
  ASSERT_NE(errors::As<RunError>(missing.error()), nullptr);
  EXPECT_TRUE(fs::isNotExist(missing.error()));
}

// A render of ten minutes of picture in real time ends at once when its
// context does: the child is killed, the context's error is the answer.
TEST(WindowsRunner, CancelledRenderEndsTheChild) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1500));
  const auto began = std::chrono::steady_clock::now();
  int lines = 0;
  auto res = ExecRunner()->Run(ctx, "render", "",
                               {"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=64x64:duration=600",
                                "-progress", "pipe:1", "-nostats", "-f", "null", "-"},
                               [&](std::string_view) { ++lines; });
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(errors::As<RunError>(res.error()), nullptr) << res.error().message();
  EXPECT_TRUE(errors::Is(res.error(), ErrDeadlineExceeded));
  EXPECT_GT(lines, 0);  // progress came through the pipe while it ran
}

// The Windows build has no in-process composition: a preview is one run of
// the whole graph, with no run before it that decodes pictures to keep.
TEST(WindowsPreview, OneRunOfTheWholeGraph) {
  testing::TempDir t;
  testing::writeFile(t.file("in.mp4"), "not read");
  testing::writeFile(t.file("preview.ass"), "");
  testing::RecordingRunner fake;
  fake.output = "JPEG";
  MP4 mp4("ffmpeg", "ffprobe", std::shared_ptr<const ProcessRunner>(&fake, [](const ProcessRunner*) {}));
  CutRenderSpec spec;
  spec.VideoPath = t.file("in.mp4");
  spec.AssPath = t.file("preview.ass");
  spec.SampleAspect = "1:1";
  auto jpeg = mp4.RenderFrame(Context::Background(), spec, 500);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(*jpeg, "JPEG");
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].stage, StagePreview);
  EXPECT_EQ(calls[0].args.back(), "pipe:1");
}

}  // namespace
}  // namespace tavrel::media
