// Runs one job on a project folder and waits for it; the fault suite kills
// it at a random moment meanwhile. It writes one byte to standard output
// once the job has started.
//
//   faults_child render|extract DIR CONFIGDIR
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log.hpp"
#include "store/store.hpp"
#include "tools.hpp"

using namespace tavrel;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s render|extract DIR CONFIGDIR\n", argv[0]);
    return 2;
  }
  log::SetOutput([](std::string_view) {});
  const std::string stage = argv[1], dir = argv[2];
  auto mp4 = media::NewForPaths("ffmpeg", "ffprobe");
  store::Deps deps;
  deps.ConfigDir = argv[3];
  deps.Renderer = std::make_shared<faults::RealRenderer>(mp4);
  deps.Audio = std::make_shared<faults::RealAudio>(mp4);
  deps.Transcriber = std::make_shared<faults::FixedTranscriber>(std::chrono::milliseconds(1500));
  auto s = store::ProjectStore::New(deps);
  Context bg;
  if (auto r = s->LoadProject(bg, dir); !r) {
    std::fprintf(stderr, "load: %s\n", r.error().message().c_str());
    return 1;
  }
  auto started = stage == "render" ? s->StartRerenderAll(bg) : s->StartStage(bg, "extraction");
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().message().c_str());
    return 1;
  }
  (void)::write(1, "s", 1);
  s->WaitIdle();
  return 0;
}
