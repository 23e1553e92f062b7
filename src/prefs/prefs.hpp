// The project folder preference: which folder new projects are created in.
//
// The Manager picks the user's saved choice, or else the first usable of
// the Documents, Desktop and home folders; proves on every use that the
// folder still exists and is writable; and stores a new choice in
// CONFIG/tavrel/project_preferences.json ({"path": "/abs/folder"}), written
// crash-safely in a 0700 folder. A saved choice is never dropped because a
// check fails: the snapshot only turns unusable and is checked again at the
// next use, so a folder on a drive that comes back becomes usable again.
//
// Thread safety: one mutex serialises every public call, including the
// picker of Select and the function of WithRoot; neither may call back into
// the manager. Lock order: the store's txMu_, then this lock, then the
// store's mu_ (NewProject runs inside WithRoot).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "store/deps.hpp"

namespace tavrel::prefs {

// What the page is shown.
struct Snapshot {
  std::string Path;    // absolute folder; empty when none could be determined
  std::string Source;  // "saved", "documents", "desktop", "home" or empty
  bool Usable = false;
  std::string Error;   // user-facing text when not usable or a change failed

  bool operator==(const Snapshot&) const = default;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("path", s.Path);
    v("source", s.Source);
    v("usable", s.Usable);
    v("error", s.Error);
  }
};

// Default candidates, empty when unknown.
struct Folders {
  std::string Documents;
  std::string Desktop;
  std::string Home;
};

using CheckFunc = std::function<Result<void>(const std::string& path)>;
// Receives the folder to start in ("" for none); returns the chosen path,
// "" when the user cancelled, or an error.
using PickFunc = std::function<Result<std::string>(const std::string& startFolder)>;

struct Options {
  std::string ConfigDir;                  // empty: the user's configuration folder
  std::function<prefs::Folders()> Folders;  // empty: knownFolders
  CheckFunc Check;                        // empty: checkFolder
};

class Manager final : public store::ProjectRoot {
 public:
  // Never fails: an unknown configuration folder is kept as the load error.
  static std::shared_ptr<Manager> New(Options options);

  // The current state, checked again.
  Snapshot Get();
  // Lets the user choose a folder with `pick`; a cancel changes nothing.
  Snapshot Select(const PickFunc& pick);
  // Runs `fn` with the usable folder under the lock, or fails without
  // running it: "project preferences: <snapshot error>".
  Result<void> WithRoot(const std::function<Result<void>(const std::string& root)>& fn) override;

  // CONFIG/tavrel/project_preferences.json, or "" when CONFIG is unknown.
  const std::string& path() const { return path_; }

 private:
  explicit Manager(Options options);
  void loadLocked();
  Snapshot getLocked();
  Snapshot failureLocked(const Snapshot& snapshot, const Error& err);
  Result<void> save(const std::string& folder);

  std::mutex mu_;
  Options options_;
  std::string path_;
  std::optional<Error> loadError_;
  bool loaded_ = false;
  Snapshot current_;
};

// Fails unless `path` is an absolute, existing, writable folder. The write
// probe (".tavrel-write-check-*") is removed on every outcome.
Result<void> checkFolder(const std::string& path);

// POSIX: Documents and Desktop from the XDG user dirs (user-dirs.dirs in
// the configuration folder), Home from $HOME. A folder the user dirs do not
// name (or name as the home folder itself, which means "disabled") is left
// empty with the warning "project preferences: OS folder lookup failed".
// Windows: the Documents, Desktop and profile known folders, with the same
// warning for one the system does not name.
Folders knownFolders();

// POSIX: $XDG_CONFIG_HOME when absolute, else $HOME/.config, else an
// error. Windows: the roaming application data folder.
Result<std::string> userConfigDir();

}  // namespace tavrel::prefs
