// What the window and the headless shell share: the dev-build picker file,
// the entry URL file, and the choice between the two shells.

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/module.hpp"
#include "base/strings.hpp"
#include "os/files.hpp"
#include "os/system.hpp"
#include "shell/app.hpp"
#include "shell/instance.hpp"
#include "shell/window_module.hpp"

namespace tavrel::shell {
namespace {

// Held across the whole read and rewrite in TakePickerAnswer, so two dialogs cannot take the same
// line.
std::mutex pickerMu;

// Writes `data` to a new file beside `path` with `mode`, flushes it and
// renames it over `path`; the temporary file is removed on failure.
Result<void> replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = fs::dirName(path) + "/." + fs::baseName(path) + "." + newID() + ".tmp";
  os::Fd fd = os::Open(tmp, os::kWrite | os::kCreate | os::kExclusive | os::kNoFollow, mode);
  if (fd < 0) return Fail(fs::osError("open", tmp, errno));
  auto fail = [&](std::string_view op) {
    int e = errno;
    os::Close(fd);
    os::Remove(tmp);
    return Fail(fs::osError(op, tmp, e));
  };
  if (os::SetModeOf(fd, mode) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    int64_t n = os::Write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  if (os::Sync(fd) != 0) return fail("sync");
  if (os::Close(fd) != 0) {
    int e = errno;
    os::Remove(tmp);
    return Fail(fs::osError("close", tmp, e));
  }
  if (os::Rename(tmp, path) != 0) {
    int e = errno;
    os::Remove(tmp);
    return Fail(fs::osError("rename", path, e));
  }
  return Ok();
}

}  // namespace

std::string PickerFileFromEnv(bool devBuild) {
  if (!devBuild) return "";
  const char* p = std::getenv("TAVREL_PICKER_FILE");
  return p ? std::string(p) : std::string();
}

Result<std::string> TakePickerAnswer(const std::string& file) {
  std::lock_guard lk(pickerMu);
  auto text = fs::readFile(file);
  if (!text) {
    if (fs::isNotExist(text.error())) return std::string();
    return Fail(errors::Wrapf(text.error(), "shell: picker file: %w"));
  }
  if (text->empty()) return std::string();
  size_t nl = text->find('\n');
  std::string answer = text->substr(0, nl);
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  std::string rest = nl == std::string::npos ? std::string() : text->substr(nl + 1);
  os::FileInfo st;
  const unsigned mode = os::Stat(file, &st) == 0 ? st.mode : 0600;
  if (auto r = replaceFile(file, rest, mode); !r) return Fail(errors::Wrapf(r.error(), "shell: picker file: %w"));
  return answer;
}

Result<std::string> HeadlessDialog(const Context& ctx, const AppOptions& opts, const bridge::DialogOptions& d) {
  if (auto err = ctx.Err()) return Fail(*err);
  if (opts.pickerFile.empty()) {
    log::Info("shell: dialog cancelled; no window", {{"title", d.title}});
    return std::string();
  }
  return TakePickerAnswer(opts.pickerFile);
}

std::string DefaultEntryURLFile() { return InstanceFolder() + "/entry-url"; }

Result<void> WriteEntryURLFile(const std::string& path, const std::string& url) {
  if (path.empty()) return Fail(errors::New("shell: no entry URL file given"));
  const std::string dir = fs::dirName(path);
  if (!fs::isDir(dir)) {
    // Only the folder itself is ours to create private; missing parents
    // get the same mode so that nothing above it is wider either.
    if (auto r = fs::mkdirAll(dir, 0700); !r) return Fail(errors::Wrapf(r.error(), "shell: entry URL folder: %w"));
  }
  if (path == DefaultEntryURLFile() && os::SetMode(dir, 0700) != 0)
    return Fail(errors::Wrapf(fs::osError("chmod", dir, errno), "shell: entry URL folder: %w"));
  if (auto r = replaceFile(path, url + "\n", 0600); !r) return Fail(errors::Wrapf(r.error(), "shell: entry URL file: %w"));
  return Ok();
}

std::string DefaultWebDataDir() {
  if (std::string data = os::DataFolder(); !data.empty()) return data + "/tavrel/webview";
  return "";
}

uint16_t ReadLastPort(const std::string& dir) {
  if (dir.empty()) return 0;
  // A few bytes of a regular file; anything else (a FIFO, a device, a
  // link) counts as no port.
  const std::string path = dir + "/port";
  os::Fd fd = os::Open(path, os::kRead | os::kNonBlocking | os::kNoFollow | os::kNoTerminal);
  if (fd < 0) return 0;
  os::FileInfo st;
  char buf[16];
  int64_t n = -1;
  if (os::StatOf(fd, &st) == 0 && (st.kind == os::Kind::File)) n = os::Read(fd, buf, sizeof buf);
  os::Close(fd);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return 0;
  const std::string_view t = trimSpace(std::string_view(buf, static_cast<size_t>(n)));
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size() || v == 0 || v > 65535) return 0;
  return static_cast<uint16_t>(v);
}

Result<void> MakeWebDataDir(const std::string& dir) {
  if (dir.empty()) return Fail(errors::New("shell: no web data folder"));
  if (auto r = fs::mkdirAll(dir, 0700); !r) return Fail(errors::Wrapf(r.error(), "shell: web data folder: %w"));
  if (os::SetMode(dir, 0700) != 0)
    return Fail(errors::Wrapf(fs::osError("chmod", dir, errno), "shell: web data folder: %w"));
  return Ok();
}

Result<void> SaveLastPort(const std::string& dir, uint16_t port) {
  // Must come first: replaceFile creates its temporary file inside this folder.
  TRY(MakeWebDataDir(dir));
  if (auto r = replaceFile(dir + "/port", std::to_string(port) + "\n", 0600); !r)
    return Fail(errors::Wrapf(r.error(), "shell: port file: %w"));
  return Ok();
}

Result<std::unique_ptr<Shell>> NewWindowShell(AppOptions opts) {
  void* entry = TRY(modules::Load("tavrel-window", "tavrel_window_module"));
  return static_cast<const windowModule*>(entry)->newShell(std::move(opts));
}

std::unique_ptr<Shell> NewShell(AppOptions opts, bool headless) {
  if (!headless) {
    // Passes a copy, because the headless fallback still needs the options if this fails.
    auto w = NewWindowShell(opts);
    if (w) return std::move(*w);
    log::Warn("shell: no window; running headless", {{"err", w.error()}});
  }
  return NewHeadlessShell(std::move(opts));
}

Result<void> RunWindow(const std::string& entryURL, std::function<void()> onQuit, AppOptions opts) {
  // If the window cannot be opened, the error returns from here and onQuit is not called.
  auto w = TRY(NewWindowShell(std::move(opts)));
  return w->Run(entryURL, std::move(onQuit));
}

}  // namespace tavrel::shell
