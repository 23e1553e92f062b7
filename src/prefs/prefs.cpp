#include "prefs/prefs.hpp"

#include <cerrno>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "desktop/desktop.hpp"
#include "os/files.hpp"

namespace tavrel::prefs {
namespace {

constexpr std::string_view kFolderName = "tavrel";
constexpr std::string_view kFileName = "project_preferences.json";
// A preference file is a few hundred bytes; anything far larger is not ours.
constexpr size_t kMaxFileBytes = 1 << 20;

// The JSON shape of the preference file, shared by loadLocked for reading and save for writing, so
// both use the same key.
struct fileRecord {
  std::string Path;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("path", s.Path);
  }
};

bool isAbs(std::string_view p) { return fs::isAbs(p); }

// Without blocking on a FIFO or device put in its place.
Result<std::string> readRegular(const std::string& path) { return fs::readRegularFile(path, kMaxFileBytes); }

// Writes `data` to a fresh temporary file beside `target`, flushes it and
// renames it over `target`; the temporary file never outlives a failure.
Result<void> writeAtomic(const std::string& target, std::string_view data) {
  const std::string dir = fs::dirName(target);
  std::string tmpl = fs::join(dir, ".project-preferences-XXXXXX");
  os::Fd fd = os::MakeTempFile(tmpl);
  if (fd < 0) return Fail(fs::osError("open", tmpl, errno));
  const std::string tmp = tmpl;
  auto fail = [&](const char* op, int e) {
    if (fd >= 0) os::Close(fd);
    os::Remove(tmp);
    return Fail(fs::osError(op, tmp, e));
  };
  size_t off = 0;
  while (off < data.size()) {
    int64_t n = os::Write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (os::Sync(fd) != 0) return fail("sync", errno);
  int c = os::Close(fd);
  fd = -1;
  if (c != 0) return fail("close", errno);
  if (os::Rename(tmp, target) != 0) {
    int e = errno;
    os::Remove(tmp);
    return Fail(fs::osError("rename", tmp, e));
  }
  // Make the rename itself durable; a failure here loses nothing.
  (void)fs::syncFolder(dir);
  return {};
}

}  // namespace

Result<void> checkFolder(const std::string& path) {
  if (!isAbs(path)) return Fail(errors::New("project folder must be an absolute path"));
  os::FileInfo st;
  if (os::Stat(path, &st) != 0) return Fail(fs::osError("stat", path, errno));
  if (st.kind != os::Kind::Folder) return Fail(errors::Errorf("{} is not a directory", path));

  std::string probe = fs::join(path, ".tavrel-write-check-XXXXXX");
  os::Fd fd = os::MakeTempFile(probe);
  if (fd < 0) return Fail(fs::osError("open", probe, errno));
  std::optional<Error> first;
  constexpr std::string_view bytes = "tavrel";
  size_t off = 0;
  while (off < bytes.size()) {
    int64_t n = os::Write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      first = fs::osError("write", probe, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (os::Close(fd) != 0 && !first) first = fs::osError("close", probe, errno);
  if (os::Remove(probe) != 0 && !first) first = fs::osError("remove", probe, errno);
  if (first) return Fail(*first);
  return {};
}

std::shared_ptr<Manager> Manager::New(Options options) {
  return std::shared_ptr<Manager>(new Manager(std::move(options)));
}

// Fills in the default callbacks and works out path_, but leaves reading the preference to the
// first use. When no configuration folder is found, path_ stays empty and save refuses to run.
Manager::Manager(Options options) : options_(std::move(options)) {
  if (!options_.Folders) options_.Folders = knownFolders;
  if (!options_.Check) options_.Check = checkFolder;
  std::string config = options_.ConfigDir;
  if (config.empty()) {
    auto c = userConfigDir();
    if (c) {
      config = *c;
    } else {
      loadError_ = c.error();
    }
  }
  if (!config.empty()) path_ = fs::join(fs::join(config, kFolderName), kFileName);
}

// Needs mu_ held. loaded_ is set before anything can fail, so a load error is not retried; it
// stays until Select saves a new choice.
void Manager::loadLocked() {
  loaded_ = true;
  if (loadError_) return;
  auto text = readRegular(path_);
  if (text) {
    auto rec = json::Unmarshal<fileRecord>(*text);
    if (!rec || !isAbs(rec->Path)) {
      loadError_ = errors::Errorf("cannot read saved project folder: invalid preference file {}", path_);
      return;
    }
    current_ = Snapshot{rec->Path, "saved", false, ""};
    log::Info("project preferences: loaded", {{"path", rec->Path}, {"source", "saved"}});
    return;
  }
  // Only a missing file leads to the defaults. Another error, such as denied permission, is
  // reported instead, so a default does not silently replace a saved choice.
  if (!fs::isNotExist(text.error())) {
    loadError_ = errors::Wrapf(text.error(), "cannot read project folder preference: %w");
    return;
  }
  const Folders f = options_.Folders();
  const std::pair<const std::string*, const char*> candidates[] = {
      {&f.Documents, "documents"}, {&f.Desktop, "desktop"}, {&f.Home, "home"}};
  for (const auto& [dir, source] : candidates) {
    if (dir->empty()) continue;
    // Set before the check, so when every candidate fails the last non-empty one remains to be
    // shown and retried. If Documents and Desktop both fail and Home is empty, Desktop stays.
    // Usable remains false here because getLocked decides it.
    current_ = Snapshot{*dir, source, false, ""};
    auto ok = options_.Check(*dir);
    if (ok) {
      log::Info("project preferences: resolved", {{"path", *dir}, {"source", source}});
      return;
    }
    log::Warn("project preferences: default unavailable",
              {{"path", *dir}, {"source", source}, {"error", ok.error()}});
  }
}

// Changes only the error text and keeps path, source and usability, so a failed Select leaves a
// working folder in use. The argument may be current_ itself, since the new Snapshot is complete
// before it is assigned.
Snapshot Manager::failureLocked(const Snapshot& snapshot, const Error& err) {
  current_ = Snapshot{snapshot.Path, snapshot.Source, snapshot.Usable,
                      fmt::format("Cannot use the selected project folder: {}. Select a writable folder and retry.",
                                  err.message())};
  log::Warn("project preferences: failed", {{"path", current_.Path}, {"error", err}});
  return current_;
}

Snapshot Manager::getLocked() {
  if (!loaded_) loadLocked();
  if (loadError_) return failureLocked(current_, *loadError_);
  Snapshot next = current_;
  auto ok = options_.Check(next.Path);
  if (ok) {
    next.Usable = true;
    next.Error.clear();
  } else {
    next.Usable = false;
    next.Error = fmt::format("Project folder unavailable: {}. Select a writable project folder.", ok.error().message());
    // Logs only when the message changes, so repeated calls while a drive is absent give one
    // warning.
    if (next.Error != current_.Error) {
      log::Warn("project preferences: root unavailable",
                {{"path", next.Path}, {"source", next.Source}, {"error", ok.error()}});
    }
  }
  current_ = next;
  return current_;
}

Snapshot Manager::Get() {
  std::lock_guard lock(mu_);
  return getLocked();
}

Snapshot Manager::Select(const PickFunc& pick) {
  std::lock_guard lock(mu_);
  if (!loaded_) getLocked();
  const Snapshot cur = current_;
  auto chosen = pick(cur.Usable ? cur.Path : std::string());
  if (!chosen) return failureLocked(cur, chosen.error());
  if (chosen->empty()) return current_;
  const std::string path = desktop::cleanPath(*chosen);
  if (auto ok = options_.Check(path); !ok) return failureLocked(cur, ok.error());
  if (auto ok = save(path); !ok) return failureLocked(cur, ok.error());
  loadError_.reset();
  current_ = Snapshot{path, "saved", true, ""};
  log::Info("project preferences: selected", {{"path", path}});
  return current_;
}

// The check and fn run under one lock, so Select cannot change the folder between them. The result
// of fn is returned unchanged.
Result<void> Manager::WithRoot(const std::function<Result<void>(const std::string& root)>& fn) {
  std::lock_guard lock(mu_);
  Snapshot s = getLocked();
  if (!s.Usable) return Fail(errors::Errorf("project preferences: {}", s.Error));
  return fn(s.Path);
}

Result<void> Manager::save(const std::string& folder) {
  if (path_.empty()) return Fail(errors::New("OS user-config directory unavailable"));
  auto text = TRY(json::Marshal(fileRecord{folder}));
  TRY(fs::mkdirAll(fs::dirName(path_), 0700));
  return writeAtomic(path_, text);
}

}  // namespace tavrel::prefs
