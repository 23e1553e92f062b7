// Showing a file in Explorer: "explorer /select,PATH" opens its folder with
// the file selected.
#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/hint.hpp"
#include "base/process.hpp"
#include "desktop/desktop.hpp"

namespace tavrel::desktop {
namespace {

// The absolute path with Windows separators, as Explorer reads it.
std::string windowsPath(const std::string& path) {
  auto abs = fs::absolutePath(path);
  std::string out = abs ? *abs : path;
  for (auto& c : out)
    if (c == '/') c = '\\';
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> RevealCommands(const std::string& path) {
  auto explorer = process::LookPath("explorer.exe");
  // One argument: the command line quotes it as a whole when the path holds
  // a blank, which Explorer reads as one /select, switch.
  return {{explorer ? *explorer : std::string("explorer.exe"), "/select," + windowsPath(path)}};
}

std::vector<std::string> RevealCommand(const std::string& path) { return RevealCommands(path).front(); }

Result<void> Reveal(const std::string& path, const CommandRunner& run) {
  auto done = run(RevealCommand(path));
  if (done) return done;
  if (errors::Is(done.error(), ErrCanceled) || errors::Is(done.error(), ErrDeadlineExceeded)) return done;
  return Fail(hint::Wrap(hint::NoFileManager, std::move(done).error()));
}

}  // namespace tavrel::desktop
