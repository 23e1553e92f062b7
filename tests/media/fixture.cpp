#include "fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/fs.hpp"
#include "base/process.hpp"

namespace tavrel::media::testing {

std::string makeTempFolder(const std::string& parent, const std::string& prefix) {
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  for (int i = 0; i < 100; ++i) {
    uint64_t n;
    {
      std::lock_guard lock(mu);
      n = random();
    }
    const std::string path = fs::join(parent, fmt::format("{}-{:06x}", prefix, n & 0xffffff));
    const std::u8string wide(path.begin(), path.end());
    std::error_code ec;
    if (std::filesystem::create_directory(std::filesystem::path(wide), ec) && !ec) return path;
  }
  return "";
}

TempDir::TempDir() {
  std::string base = ::testing::TempDir();
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  path_ = makeTempFolder(base, "media");
  if (path_.empty()) std::abort();
}

TempDir::~TempDir() { (void)fs::removeAll(path_); }

std::string TempDir::file(const std::string& name) const { return fs::join(path_, name); }

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
  out << data;
}

void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec, ec);
}

std::string mustRun(const std::vector<std::string>& args) {
  std::string out;
  process::Exit ex = process::RunCollect(Context::Background(), {args, ""}, &out);
  EXPECT_TRUE(ex.ok()) << args[0] << " failed: " << ex.stderrTail;
  return out;
}

std::string makeSource(const TempDir& dir, const std::string& name, double seconds, int width, int height,
                       bool audio) {
  std::string path = dir.file(name);
  std::string dur = fmt::format("{}", seconds);
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   fmt::format("testsrc2=size={}x{}:rate=25:duration={}", width, height, dur)};
  if (audio) {
    args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate=44100:duration={}", dur),
                             "-c:a", "aac"});
  }
  // ffmpeg applies output options to the next file named, so the codecs follow all the inputs and
  // the path comes last.
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path});
  mustRun(args);
  return path;
}

std::string makePNG(const TempDir& dir, const std::string& name, int width, int height, const std::string& colour) {
  std::string path = dir.file(name);
  mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
           fmt::format("color=c={}:size={}x{}", colour, width, height), "-frames:v", "1", path});
  return path;
}

json::Value probeJSON(const std::string& path) {
  std::string out =
      mustRun({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path});
  auto v = json::Parse(out);
  EXPECT_TRUE(v.has_value());
  return v ? *v : json::Value();
}

double Gray::diff(const Gray& other, int x0, int y0, int x1, int y1) const {
  double sum = 0;
  long n = 0;
  for (int y = y0; y < y1; y++) {
    for (int x = x0; x < x1; x++) {
      // Both pictures are indexed with this one's width, so they must share it and contain the
      // rectangle. With width 4, x=1, y=2 reads pixel 9.
      size_t i = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      sum += std::abs(int(px[i]) - int(other.px[i]));
      n++;
    }
  }
  // An empty rectangle gives 0 instead of dividing by zero.
  return n ? sum / static_cast<double>(n) : 0;
}

Gray decodeJPEG(const TempDir& dir, const std::string& jpeg) {
  // The name is fixed, so each decode in the same folder overwrites the previous one.
  std::string path = dir.file("decode.jpg");
  writeFile(path, jpeg);
  json::Value info = probeJSON(path);
  Gray g;
  const json::Value* streams = info.find("streams");
  if (!streams || !streams->isArray() || streams->asArray().empty()) return g;
  const json::Value& s = streams->asArray()[0];
  g.width = static_cast<int>(s.find("width")->asNumber());
  g.height = static_cast<int>(s.find("height")->asNumber());
  // Raw gray output is one byte per pixel with no header, which is why its size must equal width
  // times height.
  std::string raw = mustRun({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"});
  g.px.assign(raw.begin(), raw.end());
  EXPECT_EQ(g.px.size(), static_cast<size_t>(g.width) * static_cast<size_t>(g.height));
  return g;
}

Result<void> RecordingRunner::Run(const Context& ctx, std::string_view stage, const std::string& dir,
                                  const std::vector<std::string>& args, const LineFunc& onLine) const {
  {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(stage), dir, args});
  }
  if (auto err = ctx.Err()) return Fail(*err);
  if (runWrites && !args.empty()) {
    const std::string& out = args.back();
    testing::writeFile(out.find('/') == std::string::npos && !dir.empty() ? dir + "/" + out : out, *runWrites);
  }
  for (const auto& l : lines) {
    if (onLine) onLine(l);
  }
  return {};
}

Result<std::string> RecordingRunner::Output(const Context& ctx, std::string_view stage, const std::string& dir,
                                            const std::vector<std::string>& args) const {
  {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(stage), dir, args});
  }
  if (auto err = ctx.Err()) return Fail(*err);
  if (stage == StageVerify) {
    if (!verifyOutput.empty()) return verifyOutput;
    std::string seconds = "0";
    std::lock_guard lock(mu_);
    for (const auto& c : calls_) {
      if (c.stage != StageRender) continue;
      // Later render calls override earlier ones, and one without a "-t" value changes nothing.
      // Renders with "-t 2" then "-t 3.5" report duration "3.5"; with none it stays "0".
      auto t = std::find(c.args.begin(), c.args.end(), "-t");
      if (t != c.args.end() && t + 1 != c.args.end()) seconds = *(t + 1);
    }
    return R"({"streams":[{"codec_type":"video","nb_frames":"1","duration":")" + seconds + R"("}]})";
  }
  return output;
}

std::vector<RecordingRunner::Call> RecordingRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace tavrel::media::testing
