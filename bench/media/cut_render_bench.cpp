// CutAndRender of one clip against the same ffmpeg command line started
// directly (posix_spawn, stdout to /dev/null, waitpid), alternating runs in
// one process. Prints both medians and their ratio; the media layer's own
// cost (spawn, progress parsing, stderr capture) is the difference, and is
// also shown directly as the CPU time this process spends per render. On a
// loaded machine the wall-time ratio carries ffmpeg's own run-to-run noise.
//
//   cut_render_bench [clip seconds, default 10] [rounds, default 3]
#include <fcntl.h>
#include <sys/resource.h>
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
#include "base/process.hpp"
#include "media/internal.hpp"

extern char** environ;

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

bool runDirect(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool mustRun(const std::vector<std::string>& args) {
  std::string out;
  auto ex = process::RunCollect(Context::Background(), {args, ""}, &out);
  if (!ex.ok()) std::fprintf(stderr, "%s failed: %s\n", args[0].c_str(), ex.stderrTail.c_str());
  return ex.ok();
}

// CPU seconds this process (not its children) has used so far.
double selfCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/cut-render-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string src = fs::join(dir, "src.mp4"), banner = fs::join(dir, "banner.png");
  std::string dur = std::to_string(seconds + 1);
  if (!mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=" + dur,
                "-f", "lavfi", "-i", "sine=frequency=440:duration=" + dur, "-c:v", "libx264", "-preset",
                "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", src}) ||
      !mustRun({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:size=400x100", "-frames:v", "1",
                banner})) {
    return 1;
  }

  media::CutRenderSpec spec;
  spec.VideoPath = src;
  spec.OutPath = fs::join(dir, "media.mp4");
  spec.StartMs = 500;
  spec.EndMs = 500 + seconds * 1000;
  spec.Banner = {banner, 80, 50, 10, "", 0};
  spec.Aspect = {9, 16};
  media::CanvasSize canvas = media::CanvasDimensions(spec.Aspect);
  media::CutRenderSpec direct = spec;
  direct.OutPath = fs::join(dir, "direct.mp4");
  auto args = media::cutRenderArgs("ffmpeg", *media::buildFilterGraph(canvas.Width, canvas.Height, direct), direct);

  media::MP4 mp4 = media::NewForPaths("ffmpeg", "ffprobe");
  std::vector<double> viaMedia, viaDirect;
  int updates = 0;
  double layerCPU = 0;
  // Alternate which side goes first so that neither always meets a warm or
  // a cold cache.
  for (int i = 0; i < rounds; i++) {
    for (int side = 0; side < 2; side++) {
      bool useMedia = (side == 0) == (i % 2 == 0);
      auto t0 = Clock::now();
      double cpu0 = selfCPU();
      if (useMedia) {
        auto out = mp4.CutAndRender(Context::Background(), spec, [&](double) { updates++; });
        if (!out) {
          std::fprintf(stderr, "CutAndRender: %s\n", out.error().message().c_str());
          return 1;
        }
      } else if (!runDirect(args)) {
        std::fprintf(stderr, "direct ffmpeg run failed\n");
        return 1;
      }
      double took = std::chrono::duration<double>(Clock::now() - t0).count();
      if (useMedia) layerCPU += selfCPU() - cpu0;
      (useMedia ? viaMedia : viaDirect).push_back(took);
      std::printf("cut_render: round %d %s %.3fs\n", i, useMedia ? "CutAndRender" : "direct", took);
    }
  }
  (void)fs::removeAll(dir);
  double m = median(viaMedia), d = median(viaDirect);
  std::printf("cut_render: %ds clip at %lldx%lld, %d rounds, %d progress updates\n", seconds,
              static_cast<long long>(canvas.Width), static_cast<long long>(canvas.Height), rounds, updates);
  std::printf("cut_render: CPU time of the media layer itself: %.1f ms per render\n", 1000 * layerCPU / rounds);
  std::printf("cut_render: CutAndRender median %.3fs, direct ffmpeg median %.3fs, ratio %.3f\n", m, d, m / d);
  return 0;
}
