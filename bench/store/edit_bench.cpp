// A clip edit as the page makes it (UpdateClipContent, then GetSnapshot and
// its JSON for the bridge) on projects of 2 000 and 20 000 cues, split
// into clips of 8 cues. Prints, per size, the median of each part and what
// share of an edit the snapshot re-read is, to tell whether the edit path
// should answer with only what changed.
//
//   store_edit_bench [rounds]   (default 15)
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
#include "store/persist.hpp"
#include "store/store.hpp"

using namespace tavrel;
using Clock = std::chrono::steady_clock;

namespace {

class fixedProber final : public store::Prober {
 public:
  explicit fixedProber(int64_t ms) : ms_(ms) {}
  // Ignores the path and reports the fixed duration, so the one-byte video.mp4 written in main can
  // stand for a video of any length.
  Result<model::MediaInfo> Probe(const Context&, const std::string&) override {
    model::MediaInfo m;
    m.DurationMs = ms_;
    return m;
  }

 private:
  int64_t ms_;
};

double ms(Clock::time_point a) { return std::chrono::duration<double, std::milli>(Clock::now() - a).count(); }

// Takes the vector by value, so sorting leaves the caller's samples in order. With 15 rounds it
// picks index 7; an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 in atoi and is raised to 3 rounds.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  log::SetOutput([](std::string_view) {});
  // mkdtemp fills in the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/edit-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  {
    FILE* f = std::fopen((dir + "/video.mp4").c_str(), "w");
    std::fputs("v", f);
    std::fclose(f);
  }
  std::printf("store_edit_bench: %d edits per size, medians\n", rounds);
  std::printf("  %6s  %10s  %10s  %10s  %12s  %8s\n", "cues", "edit ms", "snap ms", "json ms", "snapshot KB",
              "re-read");
  for (int cues : {2000, 20000}) {
    // For 2000 cues this is 6,001,000 ms, one second past the end of the last clip at 6,000,000.
    const int64_t step = 3000, duration = int64_t(cues) * step + 1000;
    store::Deps d;
    d.ConfigDir = dir + "/config";
    d.Prober = std::make_shared<fixedProber>(duration);
    auto s = store::ProjectStore::New(d);
    const Context bg = Context::Background();
    auto p = model::DefaultProject(dir + "/proj-" + std::to_string(cues));
    p.VideoPath = dir + "/video.mp4";
    if (!s->SetProject(bg, p)) return 1;
    model::Script script;
    // Each cue lasts 2800 ms and leaves a 200 ms gap: cue 1 runs from 3000 to 5800.
    for (int i = 0; i < cues; ++i)
      script.Segments.push_back({"s" + std::to_string(i), i * step, i * step + step - 200,
                                 "A cue of ordinary length, as a talk has them #" + std::to_string(i)});
    if (!s->SetScript(bg, script)) return 1;
    std::vector<model::Clip> clips;
    // 2000 cues give 250 clips and 20000 give 2500. Clip 1 takes cues 8 to 15 and spans 24000 to
    // 48000 ms, gaps included.
    for (int c = 0; c * 8 < cues; ++c) {
      model::Clip clip;
      clip.Index = c;
      clip.StartMs = int64_t(c) * 8 * step;
      clip.EndMs = std::min<int64_t>(clip.StartMs + 8 * step, int64_t(cues) * step);
      for (int i = c * 8; i < std::min(cues, c * 8 + 8); ++i) clip.Segments.push_back(script.Segments[size_t(i)]);
      clip.Status = "pending";
      clips.push_back(clip);
    }
    if (!s->SetClips(bg, clips)) return 1;

    std::vector<double> edit, snap, encode;
    size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
      // Walks through the clips, wrapping round if there are more rounds than clips. The local
      // list is never updated, so each edit keeps the original bounds and cues and changes just
      // the first text, which differs every round.
      model::Clip c = clips[size_t(r) % clips.size()];
      model::ClipEdit e{c.StartMs, c.EndMs, c.Segments};
      e.Segments[0].Text = "Edited text, round " + std::to_string(r);
      auto t0 = Clock::now();
      if (auto u = s->UpdateClipContent(bg, c.Index, e); !u) {
        std::fprintf(stderr, "edit: %s\n", u.error().message().c_str());
        return 1;
      }
      edit.push_back(ms(t0));
      auto t1 = Clock::now();
      auto snapshot = s->GetSnapshot(bg);
      snap.push_back(ms(t1));
      auto t2 = Clock::now();
      auto text = json::Marshal(*snapshot);
      encode.push_back(ms(t2));
      bytes = text ? text->size() : 0;
    }
    const double e = median(edit), g = median(snap), j = median(encode);
    // The share sets snapshot plus JSON against the whole edit: medians of 2, 1 and 1 ms would
    // print 50%.
    std::printf("  %6d  %10.2f  %10.2f  %10.2f  %12.0f  %7.0f%%\n", cues, e, g, j, double(bytes) / 1024,
                100 * (g + j) / (e + g + j));
  }
  (void)fs::removeAll(dir);
  // No target is checked: slow timings do not change the exit code, only failed steps do.
  return 0;
}
