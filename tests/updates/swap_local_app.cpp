// A program wired like the application for the swap test of the Windows
// build, whose release comes from a local file: the updater speaks HTTPS
// only, and that build has no test CA for a local update server.
//
//   update_swap_local RELEASE STAGING_ROOT  the old version: stages RELEASE
//                                           as 1.4.0, installs it, restarts
//   update_swap_local --hold MS             another instance of the installed
//                                           program, running MS milliseconds
//   update_swap_local --after-update ARGS   the new version: writes ARGS, one
//                                           a line, to $TAVREL_SWAP_MARKER
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "os/arguments.hpp"
#include "os/files.hpp"
#include "os/system.hpp"
#include "updates/updates.hpp"

using namespace tavrel;

namespace {

class LocalRelease final : public updates::ReleaseProvider {
 public:
  explicit LocalRelease(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string Name() const override { return "local"; }
  Result<std::optional<updates::UpdateRelease>> Check(const Context&, const updates::CheckRequest& req) override {
    updates::UpdateRelease rel;
    rel.version = "1.4.0";
    rel.artifact.filename = "tavrel.exe";
    rel.artifact.size = static_cast<int64_t>(bytes_.size());
    rel.artifact.platform = req.platform;
    rel.artifact.arch = req.arch;
    std::string hex = Sha256Hex(bytes_), raw;
    for (size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    rel.verification = updates::Verification{"sha256", Base64Encode(raw), "", ""};
    return std::optional<updates::UpdateRelease>(rel);
  }
  Result<void> Download(const Context&, const updates::UpdateRelease&, const updates::WriteFunc& dst,
                        const updates::ProgressFunc&) override {
    return dst(bytes_);
  }

 private:
  std::string bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  if (auto rc = updates::RunSwapMode(argc, argv)) return *rc;
  const std::vector<std::string> args = os::ProgramArguments(argc, argv);
  if (args.size() == 3 && args[1] == "--hold") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[2])));
    return 0;
  }
  if (args.size() >= 2 && args[1] == "--after-update") {
    const char* marker = std::getenv("TAVREL_SWAP_MARKER");
    if (!marker) return 2;
    std::string text;
    for (size_t i = 1; i < args.size(); ++i) text += args[i] + "\n";
    const std::string tmp = std::string(marker) + ".tmp";
    os::Fd fd = os::Open(tmp, os::kWrite | os::kCreate | os::kTruncate, 0644);
    if (fd < 0 || !fs::writeAll(fd, text, tmp) || os::Close(fd) != 0) return 3;
    return os::Rename(tmp, marker) == 0 ? 0 : 4;
  }
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: update_swap_local RELEASE STAGING_ROOT\n");
    return 2;
  }
  auto bytes = fs::readFile(args[1]);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
    return 2;
  }
  std::string self;
  if (os::ExecutablePath(&self) != 0) return 2;
  updates::UpdaterOptions o;
  o.request = {"1.3.0", std::string(os::PlatformName()), "amd64"};
  o.providers = {std::make_shared<LocalRelease>(std::move(*bytes))};
  o.stagingRoot = args[2];
  o.target = self;
  o.restartArgs = {"--after-update", "two wørds, два слова", "-x"};
  bool quit = false;
  o.quit = [&] { quit = true; };
  updates::Updater u(o);
  const Context ctx = Context::Background();
  auto rel = u.Check(ctx);
  if (!rel || !*rel) {
    std::fprintf(stderr, "check: %s\n", rel ? "no release" : rel.error().message().c_str());
    return 4;
  }
  if (auto r = u.DownloadAndInstall(ctx); !r) {
    std::fprintf(stderr, "install: %s\n", r.error().message().c_str());
    return 5;
  }
  if (auto r = u.Restart(ctx); !r) {
    std::fprintf(stderr, "restart: %s\n", r.error().message().c_str());
    return 6;
  }
  return quit ? 0 : 7;
}
