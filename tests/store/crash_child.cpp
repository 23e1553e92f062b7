// Commits to a project folder in an endless loop until it is killed. Each
// commit stores its own revision number in one of the three data files,
// cycling by revision: project name (r % 3 == 0), script text (1), clip end
// (2). A folder state is therefore consistent exactly when every component
// holds the latest such revision not above the workflow's. After each
// commit it writes one byte to standard output, so that the test knows it
// is committing before it picks a moment to kill it.
//
//   store_crash_child DIR
#include <cstdio>
#include <string>

#include "base/log.hpp"
#include "store/store.hpp"

using namespace tavrel;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  log::SetOutput([](std::string_view) {});
  const std::string dir = argv[1];
  store::Deps deps;
  deps.ConfigDir = dir + "/config";
  auto s = store::ProjectStore::New(deps);
  Context bg;
  if (auto r = s->LoadProject(bg, dir); !r) {
    std::fprintf(stderr, "load: %s\n", r.error().message().c_str());
    return 1;
  }
  for (;;) {
    const uint64_t next = s->GetWorkflow(bg)->Revision + 1;
    Result<void> r;
    switch (next % 3) {
      case 0: {
        auto p = s->GetProject(bg).value();
        p.Name = std::to_string(next);
        r = s->SetProject(bg, p);
        break;
      }
      case 1: {
        model::Script sc;
        sc.Segments = {{"", 0, 1000, std::to_string(next)}};
        r = s->SetScript(bg, sc);
        break;
      }
      default: {
        model::Clip c;
        c.Index = 0;
        c.EndMs = int64_t(next);
        c.Status = "pending";
        r = s->SetClips(bg, {c});
        break;
      }
    }
    if (!r) {
      std::fprintf(stderr, "commit: %s\n", r.error().message().c_str());
      return 1;
    }
    if (std::fwrite("c", 1, 1, stdout) != 1 || std::fflush(stdout) != 0) return 1;
  }
}
