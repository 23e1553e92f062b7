#include "app/runtime.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "prefs/prefs.hpp"

namespace tavrel::app {

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine c;
  if (args.size() == 1 && args[0] == "--version") {
    c.version = true;
    return c;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--headless") {
      c.headless = true;
    } else if (a == "--url-file" && i + 1 < args.size()) {
      c.urlFile = args[++i];
    } else if (a.rfind("--url-file=", 0) == 0) {
      c.urlFile = a.substr(11);
    }
  }
  return c;
}

Settings loadSettings(std::string_view appVersion, std::string_view serviceOrigin, std::string_view devBuildText) {
  Settings s;
  s.appVersion = std::string(appVersion);
  s.serviceOrigin = std::string(serviceOrigin);
  s.devBuild = devBuildText == "true";
  if (s.devBuild) {
    auto env = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (!v || !*v) return std::nullopt;
      return std::string(v);
    };
    if (auto v = env("TAVREL_SERVICE_ORIGIN")) s.serviceOrigin = *v;
    if (auto v = env("TAVREL_CA_FILE")) s.caFile = *v;
    if (auto v = env("TAVREL_PICKER_FILE")) s.pickerFile = *v;
  }
  return s;
}

Result<std::string> entryURLPath(const std::string& requested) {
  if (!requested.empty()) return requested;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') {
    return fs::join(fs::join(r, "tavrel"), "entry-url");
  }
  auto config = prefs::userConfigDir();
  if (!config) return Fail(errors::Wrapf(config.error(), "no folder for the entry URL: %w"));
  return fs::join(fs::join(*config, "tavrel"), "entry-url");
}

namespace {

// The folder of a secret file: created 0700, or ours and tightened to 0700.
Result<void> privateFolder(const std::string& dir) {
  TRY(fs::mkdirAll(dir, 0700));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(fs::osError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(fs::osError("mkdir", dir, ENOTDIR));
  if (st.st_uid != ::geteuid()) return Fail(errors::Errorf("{} belongs to another user", dir));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Fail(fs::osError("chmod", dir, errno));
  return {};
}

}  // namespace

Result<void> writeEntryURLFile(const std::string& path, std::string_view url) {
  const std::string dir = fs::dirName(path);
  TRY(privateFolder(dir));
  std::string tmpl = fs::join(dir, ".entry-url-XXXXXX");
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return Fail(fs::osError("open", tmpl, errno));
  auto fail = [&](const char* op, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(fs::osError(op, tmpl, e));
  };
  std::string data = std::string(url) + "\n";
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  int c = ::close(fd);
  fd = -1;
  if (c != 0) return fail("close", errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(fs::osError("rename", path, e));
  }
  return {};
}

Result<std::string> pickerFileApplication::OpenDialog(const Context&, const shell::DialogOptions& opts) {
  std::lock_guard lock(mu_);
  auto text = fs::readFile(path_);
  if (!text) {
    if (fs::isNotExist(text.error())) return std::string();
    return Fail(errors::Wrapf(text.error(), "system: picker file: %w"));
  }
  std::string answer, rest;
  const size_t nl = text->find('\n');
  if (nl == std::string::npos) {
    answer = *text;
  } else {
    answer = text->substr(0, nl);
    rest = text->substr(nl + 1);
  }
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  if (!text->empty()) {
    const std::string tmp = path_ + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(fs::osError("open", tmp, errno));
    bool ok = ::write(fd, rest.data(), rest.size()) == static_cast<ssize_t>(rest.size());
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return Fail(errors::Errorf("system: picker file: cannot rewrite {}", path_));
    }
  }
  log::Info("system: dialog answered from picker file", {{"title", opts.title}, {"path", answer}});
  return answer;
}

void pickerFileApplication::Minimise() {
  if (inner_) inner_->Minimise();
}
void pickerFileApplication::Maximise() {
  if (inner_) inner_->Maximise();
}
void pickerFileApplication::Close() {
  if (inner_) inner_->Close();
}

void blockQuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForQuitSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

namespace {

struct UpdateSnapshot {
  uint64_t Revision = 0;
  std::string CurrentVersion;
  std::string Version;
  std::string Status;
  int64_t Written = 0;
  int64_t Total = 0;
  bool Ready = false;
  bool Deferred = false;
  std::string Error;

  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("revision", s.Revision);
    v("currentVersion", s.CurrentVersion);
    v("version", s.Version);
    v("status", s.Status);
    v("written", s.Written);
    v("total", s.Total);
    v("ready", s.Ready);
    v("deferred", s.Deferred);
    v("error", s.Error);
  }
};

}  // namespace

std::vector<shell::Method> DisabledUpdaterService(std::string appVersion) {
  UpdateSnapshot snap;
  snap.CurrentVersion = std::move(appVersion);
  snap.Status = "disabled";
  const std::string svc = "UpdaterService";
  auto noUpdate = [](const Context&) -> Result<UpdateSnapshot> { return Fail(errors::New("no prepared update")); };
  std::vector<shell::Method> m;
  m.push_back(shell::BindTyped<UpdateSnapshot>(svc, "GetSnapshot", [snap](const Context&) -> Result<UpdateSnapshot> { return snap; }));
  m.push_back(shell::BindTyped<UpdateSnapshot>(svc, "Check", [snap](const Context&) -> Result<UpdateSnapshot> { return snap; }));
  m.push_back(shell::BindTyped<UpdateSnapshot>(svc, "Install", noUpdate));
  m.push_back(shell::BindTyped<UpdateSnapshot>(svc, "Defer", noUpdate));
  m.push_back(shell::BindTyped<std::string>(svc, "CurrentVersion",
                                            [snap](const Context&) -> Result<std::string> { return snap.CurrentVersion; }));
  m.push_back(shell::BindTyped<std::string>(svc, "State", [snap](const Context&) -> Result<std::string> { return snap.Status; }));
  return m;
}

}  // namespace tavrel::app
