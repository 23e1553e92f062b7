// The project file decoders: a loaded project file, saved, is what was
// loaded (decoding the saved text gives the same record), and saving it
// again gives the same bytes; the strict manifest reader never accepts what
// the lenient decoder refuses.
#include <unistd.h>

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

}  // namespace

void FuzzOne(std::string_view data) {
  if (data.empty()) return;
  const std::string_view rest = data.substr(1);
  switch (static_cast<unsigned char>(data[0]) % 5) {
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
  static const std::vector<std::string> d = {"\"version\":", "\"name\":", "\"videoPath\":", "\"outputDir\":",
                                             "\"segments\":[", "\"startMs\":", "\"endMs\":", "\"text\":",
                                             "\"style\":{", "\"xPct\":", "-0", "1e21", "null", "\"clips\":["};
  return d;
}
