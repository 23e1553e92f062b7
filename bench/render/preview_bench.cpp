// The composed preview against a bare frame grab of the same position, in
// the same run, on a 1080p 30 fps source with a 250-frame GOP (a long
// seek, as camera and screen recordings have):
//
//   bare      ffmpeg -ss T -i SRC -frames:v 1 (mjpeg to a pipe), started directly
//   new       RenderPreview at a position not seen before
//   restyle   RenderPreview at the last position with another subtitle size
//             (what a style or banner edit, or a drag, asks for)
//   canvas    RenderPreview at the last position on another canvas (1:1):
//             the background made again from the kept source frame
//   start     ffmpeg making one 16×16 frame from nothing: the floor of any
//             preview that starts ffmpeg (a new position does; a style or
//             canvas change at a kept one composes in-process and does not)
//
// Positions alternate bare / new / restyle so that drift of the machine hits
// every side alike. Prints p50 and p95 of each and their ratios to bare, and
// how many restyled frames a second one caller gets back to back (a drag
// that keeps one request in flight), both through RenderPreview and
// through PreviewFrameWith as the preview service's FrameWith runs it (the
// placement decoded from its JSON argument, the answer encoded, the bridge's
// HTTP round trip on loopback not included), against the rate of bare grabs.
//
//   preview_bench [positions]   (default 20; TAVREL_BENCH_ROUNDS also works)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "media/media.hpp"
#include "render/render.hpp"

extern char** environ;

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

bool runDirect(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  int positions = 20;
  if (const char* env = std::getenv("TAVREL_BENCH_ROUNDS")) positions = std::max(2, std::atoi(env) * 4);
  if (argc > 1) positions = std::max(2, std::atoi(argv[1]));
  log::SetOutput([](std::string_view) {});

  const std::string ffmpeg = process::LookPath("ffmpeg").value_or(""), ffprobe = process::LookPath("ffprobe").value_or("");
  if (ffmpeg.empty() || ffprobe.empty()) {
    std::fprintf(stderr, "preview_bench: ffmpeg and ffprobe are required\n");
    return 1;
  }
  char tmpl[] = "/tmp/preview-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, video = dir + "/source.mp4";
  if (!runDirect({ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=40",
                  "-c:v", "libx264", "-preset", "ultrafast", "-g", "250", "-pix_fmt", "yuv420p", video})) {
    std::fprintf(stderr, "preview_bench: could not make the source\n");
    return 1;
  }

  model::ProjectData project;
  project.VideoPath = video;
  project.OutputDir = dir;
  project.Aspect = {9, 16};
  project.Subtitle.FontFamily = "Inter";
  project.Subtitle.FontSizePx = 56;
  project.Subtitle.XPct = 50;
  project.Subtitle.YPct = 80;
  model::Script script;
  script.Segments.push_back({"s1", 0, 40000, "A subtitle line drawn on every preview"});

  render::MP4Tools tools(media::NewForPaths(ffmpeg, ffprobe));
  auto preview = [&](int64_t ms) {
    auto r = render::RenderPreview(Context::Background(), tools, ms, "", project, script);
    if (!r.Jpeg || r.Jpeg->empty()) {
      std::fprintf(stderr, "preview_bench: preview at %lld ms: %s\n", static_cast<long long>(ms),
                   r.Jpeg ? "no frame" : r.Jpeg.error().message().c_str());
      std::exit(1);
    }
  };
  preview(1000);  // warm-up: page cache, font lookup

  std::vector<double> bare, fresh, restyle, recanvas, start;
  for (int i = 0; i < positions; ++i) {
    // Spread over the source, each position in the middle of a GOP.
    const int64_t ms = 2000 + (static_cast<int64_t>(i) * 7919) % 36000;
    auto t0 = Clock::now();
    if (!runDirect({ffmpeg, "-v", "error", "-ss", fmt::format("{}.{:03}", ms / 1000, ms % 1000), "-i", video,
                    "-frames:v", "1", "-an", "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"}))
      return 1;
    bare.push_back(since(t0));
    t0 = Clock::now();
    if (!runDirect({ffmpeg, "-v", "error", "-f", "lavfi", "-i", "color=s=16x16", "-frames:v", "1", "-an", "-f",
                    "image2pipe", "-c:v", "mjpeg", "pipe:1"}))
      return 1;
    start.push_back(since(t0));
    project.Subtitle.FontSizePx = 56;
    t0 = Clock::now();
    preview(ms);
    fresh.push_back(since(t0));
    project.Subtitle.FontSizePx = 60 + i % 20;
    t0 = Clock::now();
    preview(ms);
    restyle.push_back(since(t0));
    project.Aspect = {1, 1};
    t0 = Clock::now();
    preview(ms);
    recanvas.push_back(since(t0));
    project.Aspect = {9, 16};
  }

  // A drag: style changes at one position, one request in flight.
  int frames = 0;
  const auto dragStart = Clock::now();
  while (since(dragStart) < 3000) {
    project.Subtitle.YPct = 20 + frames % 60;
    preview(12000 + 1);  // kept after the first
    ++frames;
  }
  const double fps = frames / (since(dragStart) / 1000);

  // The same drag through FrameWith: the page sends the dragged placement,
  // the service composes it over the stored snapshot.
  model::StateSnapshot stored;
  stored.HasProject = true;
  stored.Project = project;
  stored.Script = script;
  const render::SnapshotFunc snapshot = [&]() -> Result<model::StateSnapshot> { return stored; };
  int withFrames = 0;
  const auto withStart = Clock::now();
  while (since(withStart) < 3000) {
    model::PreviewPlacement moved{project.Subtitle, project.Banner};
    moved.Subtitle.XPct = 30 + withFrames % 40;
    moved.Subtitle.YPct = 20 + withFrames % 60;
    auto placement = json::Unmarshal<model::PreviewPlacement>(*json::Marshal(moved));
    auto frame = render::PreviewFrameWith(Context::Background(), tools, snapshot, 12000 + 1, "", *placement);
    if (!frame || frame->DataURL.size() < 32 || !json::Marshal(*frame)) {
      std::fprintf(stderr, "preview_bench: FrameWith: %s\n", frame ? "no frame" : frame.error().message().c_str());
      return 1;
    }
    ++withFrames;
  }
  const double withFps = withFrames / (since(withStart) / 1000);

  const double bare50 = quantile(bare, 0.5), bare95 = quantile(bare, 0.95);
  std::printf("preview_bench: %d positions, 1080p 30 fps source, GOP 250\n", positions);
  std::printf("  bare grab        p50 %7.1f ms  p95 %7.1f ms\n", bare50, bare95);
  std::printf("  new position     p50 %7.1f ms  p95 %7.1f ms  ratio p50 %.2f  p95 %.2f\n", quantile(fresh, 0.5),
              quantile(fresh, 0.95), quantile(fresh, 0.5) / bare50, quantile(fresh, 0.95) / bare95);
  std::printf("  style change     p50 %7.1f ms  p95 %7.1f ms  ratio p50 %.2f  p95 %.2f\n", quantile(restyle, 0.5),
              quantile(restyle, 0.95), quantile(restyle, 0.5) / bare50, quantile(restyle, 0.95) / bare95);
  const double fresh95 = quantile(fresh, 0.95) / bare95, restyle95 = quantile(restyle, 0.95);
  std::printf("  targets: new position p95 <= 1.10x bare: %s; style change p95 <= 200 ms and <= 0.35x bare: %s\n",
              fresh95 <= 1.10 ? "met" : "NOT MET", restyle95 <= 200 && restyle95 / bare95 <= 0.35 ? "met" : "NOT MET");
  std::printf("  other canvas     p50 %7.1f ms  p95 %7.1f ms  ratio p50 %.2f  p95 %.2f\n", quantile(recanvas, 0.5),
              quantile(recanvas, 0.95), quantile(recanvas, 0.5) / bare50, quantile(recanvas, 0.95) / bare95);
  std::printf("  drag at one position: %.1f composed frames/s\n", fps);
  const double bareFps = 1000 / bare50, startFps = 1000 / quantile(start, 0.5);
  std::printf("  ffmpeg start     p50 %7.1f ms  (%.1f/s at most for one ffmpeg per frame)\n", quantile(start, 0.5),
              startFps);
  std::printf("  drag through FrameWith: %.1f composed frames/s, %.2f× the %.1f/s of bare grabs, %.2f of the ffmpeg "
              "start rate; target >= 4/s: %s\n",
              withFps, withFps / bareFps, bareFps, withFps / startFps, withFps >= 4 ? "met" : "NOT MET");
  (void)fs::removeAll(dir);
  return 0;
}
