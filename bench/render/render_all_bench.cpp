// A whole project's render: RenderAll of 8 clips of 20 s from a 1080p
// source, one clip at a time against RenderWorkers' figure at once, in the
// same run (alternating, each side twice). Prints the core count, the
// worker count, both wall times and their ratio, and whether every output
// file is byte for byte the same on both sides (each clip's x264 uses the
// same thread count either way, so its bytes are deterministic).
//
//   render_all_bench [clips [seconds]]   (default 8 and 20)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "media/media.hpp"
#include "render/render.hpp"

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

// Runs one command to its end through the media layer's own runner and tells whether it gave a
// result. What the command printed is dropped; on failure the error's message goes to stderr.
bool sh(const std::vector<std::string>& args) {
  auto out = media::ExecRunner()->Output(Context::Background(), "bench", "", args);
  if (!out) std::fprintf(stderr, "%s\n", out.error().message().c_str());
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is not a number into 0, which the max lifts to 1, so at least one clip of
  // one second is made.
  const int clipsWanted = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  log::SetOutput([](std::string_view) {});
  const std::string ffmpeg = process::LookPath("ffmpeg").value_or(""), ffprobe = process::LookPath("ffprobe").value_or("");
  if (ffmpeg.empty() || ffprobe.empty()) {
    std::fprintf(stderr, "render_all_bench: ffmpeg and ffprobe are required\n");
    return 1;
  }
  char tmpl[] = "/tmp/render-all-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, video = dir + "/source.mp4";
  // One second more than the clips need, so the last one ends inside the source: 8 clips of 20 s
  // end at 160 s of 161 s.
  const int total = clipsWanted * seconds + 1;
  if (!sh({ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("testsrc2=size=1920x1080:rate=30:duration={}", total),
           "-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate=48000:duration={}", total), "-c:v", "libx264",
           "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", video}))
    return 1;

  model::ProjectData project;
  project.VideoPath = video;
  project.Aspect = {9, 16};
  project.Subtitle.FontFamily = "Inter";
  project.Subtitle.FontSizePx = 56;
  project.Subtitle.XPct = 50;
  project.Subtitle.YPct = 80;
  std::vector<model::Clip> clips;
  for (int i = 0; i < clipsWanted; ++i) {
    model::Clip c;
    c.Index = i;
    // The clips lie end to end: at 20 s each, clip 2 runs from 40000 to 60000 ms.
    c.StartMs = int64_t(i) * seconds * 1000;
    c.EndMs = c.StartMs + int64_t(seconds) * 1000;
    // A subtitle line starts every 2 s and shows for 1.8 s, so a 20 s clip carries ten, in source
    // time rather than clip time.
    for (int64_t t = c.StartMs; t < c.EndMs; t += 2000) c.Segments.push_back({"", t, t + 1800, "A line of the talk"});
    clips.push_back(c);
  }
  render::MP4Tools tools(media::NewForPaths(ffmpeg, ffprobe));
  // Asked once and passed on as k, so the figure printed below is the one the parallel runs used.
  const size_t workers = render::RenderWorkers(clips.size());

  // Renders all clips into `out`, k at a time, and returns the wall seconds of RenderAll alone.
  // The project is copied so that the two sides differ only in folder and k. A clip that did not
  // finish ends the bench, since its time would compare unequal work.
  auto run = [&](const std::string& out, size_t k) {
    model::ProjectData p = project;
    p.OutputDir = out;
    auto t0 = Clock::now();
    auto r = render::RenderAll(Context::Background(), tools, clips, p, nullptr, nullptr, k);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const auto& c : r.Clips)
      if (c.Status != "done") {
        std::fprintf(stderr, "render_all_bench: clip %lld: %s\n", static_cast<long long>(c.Index), c.Error.c_str());
        std::exit(1);
      }
    return wall;
  };
  std::vector<double> seq, par;
  for (int round = 0; round < 2; ++round) {
    // Round 0 starts with the sequential side and round 1 with the parallel one, so neither always
    // gains from what the other left in the cache. Both rounds of a side use the same folder.
    if (round % 2 == 0) {
      seq.push_back(run(dir + "/seq", 1));
      par.push_back(run(dir + "/par", workers));
    } else {
      par.push_back(run(dir + "/par", workers));
      seq.push_back(run(dir + "/seq", 1));
    }
  }
  bool same = true;
  for (const auto& c : clips) {
    const std::string name = "/rendered/" + render::clipFileName(c.Index) + ".mp4";
    // The two fallbacks differ on purpose: a file that can be read on neither side compares "a"
    // with "b" and counts as a difference, not as a match.
    same = same && fs::readFile(dir + "/seq" + name).value_or("a") == fs::readFile(dir + "/par" + name).value_or("b");
  }
  // The faster of the two runs stands for each side, as other load on the machine can only add
  // time.
  const double s = *std::min_element(seq.begin(), seq.end()), q = *std::min_element(par.begin(), par.end());
  std::printf("render_all_bench: %d clips of %d s from 1080p, %u cores, %zu at once\n", clipsWanted, seconds,
              std::thread::hardware_concurrency(), workers);
  std::printf("  one at a time   %.2f s (best of %zu)\n", s, seq.size());
  std::printf("  %zu at once      %.2f s (best of %zu)\n", workers, q, par.size());
  // Parallel over sequential, so smaller is better: 40 s against 100 s prints 0.40.
  std::printf("  ratio           %.2f (target <= 0.5 with >= 4 cores, <= 1 on 2)\n", q / s);
  std::printf("  outputs         %s\n", same ? "byte-identical" : "DIFFER");
  (void)fs::removeAll(dir);
  // Only differing outputs fail the bench; a missed ratio is just printed.
  return same ? 0 : 1;
}
