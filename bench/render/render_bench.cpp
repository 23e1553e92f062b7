// RenderClip of one 30-second clip against running the very same ffmpeg
// command line directly, in the same run. The command is captured from the
// renderer's own call (a recording process runner in front of the real
// one) and replayed with posix_spawn, stdout and stderr to /dev/null, in a
// folder holding a copy of the clip's script. Runs alternate (direct,
// renderer, renderer, direct, ...) so that drift of the machine hits both
// sides alike. Prints, per side, the fastest and the median wall time and
// their ratios, the median of the per-round ratios, the renderer's wall
// time over the wall time of its own ffmpeg run (what the renderer adds
// around the command), and the CPU time of the children. x264 spreads over
// every core, so on a busy machine each run varies by several percent; the
// CPU ratio and the in-call ratio are not disturbed by that.
//
//   render_bench [rounds]     (default 5; TAVREL_BENCH_ROUNDS also works)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "media/media.hpp"
#include "render/render.hpp"
#include "base/process.hpp"

extern char** environ;

namespace {

using namespace tavrel;
using Clock = std::chrono::steady_clock;

// Delegates to the real runner and remembers the render command, its
// folder and a copy of the script ffmpeg reads there.
class RecordingRunner final : public media::ProcessRunner {
 public:
  RecordingRunner(std::shared_ptr<const media::ProcessRunner> real, std::string keepDir)
      : real_(std::move(real)), keepDir_(std::move(keepDir)) {}
  Result<void> Run(const Context& ctx, std::string_view stage, const std::string& dir,
                   const std::vector<std::string>& args, const media::LineFunc& onLine) const override {
    if (stage == media::StageRender) {
      std::lock_guard lock(mu_);
      args_ = args;
      if (!dir.empty()) {
        for (const auto& name : {std::string("clip_001.ass")}) {
          auto text = fs::readFile(dir + "/" + name);
          if (text) {
            FILE* f = std::fopen((keepDir_ + "/" + name).c_str(), "w");
            std::fwrite(text->data(), 1, text->size(), f);
            std::fclose(f);
          }
        }
      }
    }
    auto t0 = Clock::now();
    auto r = real_->Run(ctx, stage, dir, args, onLine);
    if (stage == media::StageRender) {
      std::lock_guard lock(mu_);
      lastRun_ = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    return r;
  }
  Result<std::string> Output(const Context& ctx, std::string_view stage, const std::string& dir,
                             const std::vector<std::string>& args) const override {
    return real_->Output(ctx, stage, dir, args);
  }
  std::vector<std::string> args() const {
    std::lock_guard lock(mu_);
    return args_;
  }
  // Wall seconds of the last render command.
  double lastRun() const {
    std::lock_guard lock(mu_);
    return lastRun_;
  }

 private:
  std::shared_ptr<const media::ProcessRunner> real_;
  std::string keepDir_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> args_;
  mutable double lastRun_ = 0;
};

bool runDirect(const std::vector<std::string>& args, const std::string& dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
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

bool sh(const std::vector<std::string>& args) {
  auto out = media::ExecRunner()->Output(Context::Background(), "bench", "", args);
  if (!out) std::fprintf(stderr, "%s\n", out.error().message().c_str());
  return bool(out);
}

// CPU seconds (user + system) used so far by waited-for children.
double childCPU() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  if (const char* env = std::getenv("TAVREL_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(env));
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  log::SetOutput([](std::string_view) {});

  const std::string ffmpeg = process::LookPath("ffmpeg").value_or(""), ffprobe = process::LookPath("ffprobe").value_or("");
  if (ffmpeg.empty() || ffprobe.empty()) {
    std::fprintf(stderr, "render_bench: ffmpeg and ffprobe are required\n");
    return 1;
  }
  char tmpl[] = "/tmp/render-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, keep = dir + "/direct";
  (void)fs::mkdirAll(keep);
  const std::string video = dir + "/source.mp4", banner = dir + "/banner.png";
  if (!sh({ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=31", "-f", "lavfi",
           "-i", "sine=frequency=440:sample_rate=44100:duration=31", "-c:v", "libx264", "-preset", "ultrafast",
           "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", video}) ||
      !sh({ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0xE02020:size=400x120", "-frames:v", "1",
           banner}))
    return 1;

  model::ProjectData project;
  project.VideoPath = video;
  project.OutputDir = dir + "/project";
  project.Aspect = {9, 16};
  project.Banner = {banner, 60, 50, 12, "", 0};
  project.Subtitle.FontFamily = "Inter";
  project.Subtitle.FontSizePx = 56;
  project.Subtitle.XPct = 50;
  project.Subtitle.YPct = 80;
  model::Clip clip;
  clip.Index = 1;
  clip.StartMs = 500;
  clip.EndMs = 30500;
  for (int64_t t = 500; t < 30500; t += 2000)
    clip.Segments.push_back({"", t, t + 1800, "Subtitle line number " + std::to_string(t / 2000)});

  auto recorder = std::make_shared<RecordingRunner>(media::ExecRunner(), keep);
  render::MP4Tools tools(media::MP4(ffmpeg, ffprobe, recorder));

  // Warm-up: fills the page cache and captures the command line.
  if (auto r = render::RenderClip(Context::Background(), tools, clip, project, nullptr); !r) {
    std::fprintf(stderr, "render_bench: %s\n", r.error().message().c_str());
    return 1;
  }
  std::vector<std::string> direct = recorder->args();
  if (direct.empty()) return 1;
  direct.back() = keep + "/direct.mp4";

  std::vector<double> viaRenderer, viaDirect, cpuRenderer, cpuDirect, inner;
  auto timeDirect = [&] {
    auto t0 = Clock::now();
    double c0 = childCPU();
    bool ok = runDirect(direct, keep);
    viaDirect.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    cpuDirect.push_back(childCPU() - c0);
    return ok;
  };
  auto timeRenderer = [&] {
    auto t0 = Clock::now();
    double c0 = childCPU();
    auto r = render::RenderClip(Context::Background(), tools, clip, project, [](double) {});
    viaRenderer.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    cpuRenderer.push_back(childCPU() - c0);
    inner.push_back(viaRenderer.back() / recorder->lastRun());
    return bool(r);
  };
  for (int i = 0; i < rounds; ++i) {
    bool ok = (i % 2 == 0) ? (timeDirect() && timeRenderer()) : (timeRenderer() && timeDirect());
    if (!ok) {
      std::fprintf(stderr, "render_bench: a run failed\n");
      return 1;
    }
  }
  const double rMin = *std::min_element(viaRenderer.begin(), viaRenderer.end());
  const double dMin = *std::min_element(viaDirect.begin(), viaDirect.end());
  const double rMed = median(viaRenderer), dMed = median(viaDirect);
  std::printf("render_bench: one 30 s clip onto 720x1280, %d rounds\n", rounds);
  std::printf("  RenderClip     min %.3f s  median %.3f s  (runs:", rMin, rMed);
  for (double v : viaRenderer) std::printf(" %.3f", v);
  std::printf(")\n  direct ffmpeg  min %.3f s  median %.3f s  (runs:", dMin, dMed);
  for (double v : viaDirect) std::printf(" %.3f", v);
  std::printf(")\n  ratio RenderClip / direct: %.4f of minima, %.4f of medians (target <= 1.03)\n", rMin / dMin,
              rMed / dMed);
  std::vector<double> pairs;
  for (size_t i = 0; i < viaRenderer.size(); ++i) pairs.push_back(viaRenderer[i] / viaDirect[i]);
  std::printf("  median of per-round ratios (runs side by side): %.4f\n", median(pairs));
  std::printf("  RenderClip wall / its own ffmpeg run: median %.4f\n", median(inner));
  std::printf("  child CPU median: RenderClip %.3f s, direct %.3f s (ratio %.4f)\n", median(cpuRenderer),
              median(cpuDirect), median(cpuRenderer) / median(cpuDirect));
  (void)fs::removeAll(dir);
  return 0;
}
