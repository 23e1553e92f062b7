// Shared test material: a small generated source video (testsrc2 + sine),
// a PNG banner, real ffmpeg/ffprobe through the media layer, and decoding
// of JPEG frames to RGB pixels for comparisons.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "media/media.hpp"
#include "render/render.hpp"
#include "base/process.hpp"

#include "support/portable.hpp"

namespace tavrel::render::testing {

// A new folder "/tmp/PREFIX-XXXXXX" (the user's temporary folder on
// Windows); empty on failure.
inline std::string makeTempDir(const std::string& prefix) {
#ifdef _WIN32
  std::string parent = ::testing::TempDir();
  while (!parent.empty() && (parent.back() == '/' || parent.back() == '\\')) parent.pop_back();
  std::replace(parent.begin(), parent.end(), '\\', '/');
#else
  const std::string parent = "/tmp";
#endif
  static std::mutex mu;
  static std::mt19937_64 random{std::random_device{}()};
  for (int i = 0; i < 100; ++i) {
    uint64_t n;
    {
      std::lock_guard lock(mu);
      n = random();
    }
    const std::string path = parent + "/" + prefix + "-" + fmt::format("{:06x}", n & 0xffffff);
    std::error_code ec;
    if (std::filesystem::create_directory(std::filesystem::path(std::u8string(path.begin(), path.end())), ec) && !ec)
      return path;
  }
  return "";
}

inline std::string ffmpegPath() { return process::LookPath("ffmpeg").value_or(""); }
inline std::string ffprobePath() { return process::LookPath("ffprobe").value_or(""); }

// Runs a tool and returns its standard output; fails the test on error.
inline std::string run(const std::vector<std::string>& args) {
  auto out = media::ExecRunner()->Output(Context::Background(), "test", "", args);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? *out : std::string();
}

// Generated once per test binary: a 4 s 320x240 25 fps source with a
// 440 Hz tone, and a 200x60 PNG banner.
struct Media {
  std::string dir, video, banner;
};

// Owns the generated files and removes them when the test binary exits.
struct MediaHolder {
  Media m;
  MediaHolder() {
    m.dir = makeTempDir("render-media");
    m.video = m.dir + "/source.mp4";
    m.banner = m.dir + "/banner.png";
    run({ffmpegPath(), "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-f",
         "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=4", "-c:v", "libx264", "-preset", "ultrafast",
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", m.video});
    run({ffmpegPath(), "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0xE02020:size=200x60", "-frames:v", "1",
         m.banner});
  }
  ~MediaHolder() { (void)fs::removeAll(m.dir); }
};

inline const Media& sharedMedia() {
  static MediaHolder holder;
  return holder.m;
}

struct StreamInfo {
  std::string codec, type;
  int64_t width = 0, height = 0;
  double duration = 0;
};

inline std::vector<StreamInfo> probeStreams(const std::string& path) {
  std::string text = run({ffprobePath(), "-v", "error", "-show_entries",
                          "stream=codec_name,codec_type,width,height,duration", "-of", "json", path});
  std::vector<StreamInfo> out;
  auto doc = json::Parse(text);
  if (!doc) {
    ADD_FAILURE() << "ffprobe output: " << text;
    return out;
  }
  const json::Value* streams = doc->find("streams");
  if (!streams || !streams->isArray()) return out;
  for (const auto& s : streams->asArray()) {
    StreamInfo si;
    if (auto* v = s.find("codec_name")) si.codec = v->asString();
    if (auto* v = s.find("codec_type")) si.type = v->asString();
    if (auto* v = s.find("width")) si.width = static_cast<int64_t>(v->asNumber());
    if (auto* v = s.find("height")) si.height = static_cast<int64_t>(v->asNumber());
    if (auto* v = s.find("duration")) si.duration = std::strtod(v->asString().c_str(), nullptr);
    out.push_back(si);
  }
  return out;
}

// A decoded frame: width x height RGB triples.
struct Pixels {
  int64_t width = 0, height = 0;
  std::string rgb;
  int at(int64_t x, int64_t y, int c) const {
    return static_cast<unsigned char>(rgb[static_cast<size_t>((y * width + x) * 3 + c)]);
  }
};

inline Pixels decodeJpeg(const std::string& jpeg, int64_t width, int64_t height, const std::string& dir) {
  std::string in = dir + "/frame.jpg";
  FILE* f = std::fopen(in.c_str(), "wb");
  std::fwrite(jpeg.data(), 1, jpeg.size(), f);
  std::fclose(f);
  Pixels p{width, height,
           run({ffmpegPath(), "-v", "error", "-i", in, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"})};
  EXPECT_EQ(p.rgb.size(), static_cast<size_t>(width * height * 3));
  return p;
}

struct Rect {
  int64_t x0, y0, x1, y1;  // half-open
  bool contains(int64_t x, int64_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Differences of 16x16 block means per channel: the largest among blocks
// that meet `r` and the largest among the others. Block means are compared
// because the preview's JPEG encoder picks its quantiser per frame, so two
// frames that differ in one region also differ by a few levels of
// quantisation noise everywhere; that noise averages out over a block.
struct Diff {
  double maxInside = 0;
  double maxOutside = 0;
};

inline Diff compare(const Pixels& a, const Pixels& b, Rect r) {
  constexpr int64_t B = 16;
  Diff d;
  for (int64_t by = 0; by + B <= a.height; by += B)
    for (int64_t bx = 0; bx + B <= a.width; bx += B) {
      const bool inside = bx < r.x1 && bx + B > r.x0 && by < r.y1 && by + B > r.y0;
      for (int c = 0; c < 3; ++c) {
        int64_t sum = 0;
        for (int64_t y = by; y < by + B; ++y)
          for (int64_t x = bx; x < bx + B; ++x) sum += a.at(x, y, c) - b.at(x, y, c);
        double mean = std::abs(static_cast<double>(sum)) / (B * B);
        double& slot = inside ? d.maxInside : d.maxOutside;
        if (mean > slot) slot = mean;
      }
    }
  return d;
}

// The number of subtitles ffprobe decodes from a subtitle file.
inline int64_t decodedCueCount(const std::string& path) {
  std::string n = run({ffprobePath(), "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of",
                       "csv=p=0", path});
  return std::strtoll(n.c_str(), nullptr, 10);
}

// Names in `dir` that begin with `prefix`.
inline std::vector<std::string> entriesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

}  // namespace tavrel::render::testing
