// The project file decoders: a loaded project file, saved, is what was
// loaded (decoding the saved text gives the same record), and saving it
// again gives the same bytes; the strict manifest reader never accepts what
// the lenient decoder refuses.
#include <unistd.h>

#include <filesystem>

#include "base/context.hpp"
#include "base/log.hpp"
#include "store/store.hpp"

#include "fuzz/driver.hpp"
#include "store/persist.hpp"

using namespace tavrel;

namespace {

template <class T>
void loadSave(std::string_view text) {
  auto loaded = json::Unmarshal<T>(text);
  if (!loaded) return;
  auto saved = json::Marshal(*loaded);
  if (!saved) return;  // a float that is not finite
  auto again = json::Unmarshal<T>(*saved);
  FuzzCheck(again.has_value(), "saved text does not load: " + *saved);
  FuzzCheck(*again == *loaded, "loaded-then-saved differs from what was loaded: " + *saved);
  FuzzCheck(json::Marshal(*again).value() == *saved, "second save differs: " + *saved);
}

// A whole folder: project.json, script.json, clips.json and workflow.json
// (split at 0xfe bytes; "@DIR@" stands for the folder). What loads, saved
// and loaded again, is the same. Only a project whose output folder is this
// folder is saved, so that no input makes the run write elsewhere.
void folder(std::string_view input) {
  static const std::string base = "/tmp/tavrel-fuzz-folder-" + std::to_string(::getpid());
  // The engine runs many processes one after another: each leaves no folder.
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(base, ec);
    }
  } cleanup;
  static const bool quiet = [] {
    log::SetOutput([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  const std::string dir = base + "/p";
  std::string text(input);
  for (size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir);
  const std::string_view data = text;
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(base + "/config");
  const std::string_view names[] = {store::ProjectFile, store::ScriptFile, store::ClipsFile, store::WorkflowFile};
  size_t at = 0;
  for (size_t i = 0; i < 4 && at <= data.size(); ++i) {
    size_t cut = data.find('\xfe', at);
    if (cut == std::string_view::npos) cut = data.size();
    FuzzCheck(store::atomicWriteBytes(dir + "/" + std::string(names[i]), data.substr(at, cut - at)).has_value(),
              "cannot write a project file");
    at = cut + 1;
  }
  store::Deps deps;
  deps.ConfigDir = base + "/config";
  auto st = store::ProjectStore::New(deps);
  const Context ctx = Context::Background();
  if (!st->LoadProject(ctx, dir)) return;
  auto first = st->GetSnapshot(ctx);
  FuzzCheck(first.has_value(), "a loaded folder gives no snapshot");
  if (!first->HasProject || first->Project.OutputDir != dir) return;
  auto saved = st->SaveAll(ctx);
  FuzzCheck(saved.has_value(), "a loaded folder does not save: " + (saved ? std::string() : saved.error().message()));
  auto again = store::ProjectStore::New(deps);
  auto reloaded = again->LoadProject(ctx, dir);
  FuzzCheck(reloaded.has_value(),
            "a saved folder does not load: " + (reloaded ? std::string() : reloaded.error().message()));
  auto second = again->GetSnapshot(ctx);
  FuzzCheck(second.has_value(), "no snapshot after the second load");
  // The project, script and clips come back as they were; the workflow as
  // its file records it (no job in flight, no error, no clip index).
  auto stored = [](const model::StateSnapshot& s, const model::WorkflowState& w) {
    return json::Marshal(s.Project).value() + json::Marshal(s.Script).value() + json::Marshal(s.Clips).value() +
           json::Marshal(w).value();
  };
  const std::string a = stored(*first, store::sanitizedWorkflow(first->Workflow));
  const std::string b = stored(*second, store::sanitizedWorkflow(second->Workflow));
  FuzzCheck(a == b, "loaded-then-saved folder differs:\n" + a + "\n" + b);
}

}  // namespace

void FuzzOne(std::string_view data) {
  if (data.empty()) return;
  const std::string_view rest = data.substr(1);
  switch (static_cast<unsigned char>(data[0]) % 6) {
    case 5: return folder(rest);
    case 0: return loadSave<model::ProjectData>(rest);
    case 1: return loadSave<model::Script>(rest);
    case 2: return loadSave<std::vector<model::Clip>>(rest);
    case 3: return loadSave<model::WorkflowState>(rest);
    default: {
      static const std::string path = "/tmp/tavrel-fuzz-project-" + std::to_string(::getpid()) + ".json";
      FuzzCheck(store::atomicWriteBytes(path, rest).has_value(), "cannot write the project file");
      auto strict = store::readManifest(path);
      if (strict) FuzzCheck(json::Unmarshal<model::ProjectData>(rest).has_value(), "strict reader took what decoding refuses");
      ::unlink(path.c_str());
    }
  }
}

const std::vector<std::string>& FuzzDictionary() {
  static const std::vector<std::string> d = {"\xfe", "@DIR@", "\"version\":", "\"name\":", "\"videoPath\":", "\"outputDir\":",
                                             "\"segments\":[", "\"startMs\":", "\"endMs\":", "\"text\":",
                                             "\"style\":{", "\"xPct\":", "-0", "1e21", "null", "\"clips\":["};
  return d;
}
