// One running program per user data folder.
//
//   auto inst = SingleInstance::Acquire(InstanceFolder(), configDir);
//   if (!inst && errors::Is(inst.error(), ErrLockHeld)) {
//     windowed ? AskToRaise(InstanceFolder(), configDir) : exit 2 …
//   }
//   (*inst)->OnRaise([&] { return shell->Raise(); });
//
// Contract
// - The lock is a FileLock "instance-KEY.lock" in the instance folder (the
//   user's runtime folder), KEY naming the user data folder, so programs
//   over other data folders (other users, tests) never meet. It dies with
//   the process, SIGKILL included: a dead holder never blocks a start.
// - Beside it the holder listens on the Unix socket "instance-KEY.sock".
//   A newcomer sends "raise\n"; the holder answers "raised\n" when it
//   brought a window to the front, else "no-window\n" (headless, or still
//   starting). The socket file of a dead holder is replaced by the next
//   holder; the folder is private (0700), so only the user can connect.
// - On Windows the holder listens on the named pipe
//   \\.\pipe\tavrel-instance-KEY instead (os/local_pipe.hpp: only the
//   user can write to it; a pipe of that name held by another program is
//   never shared), with the same request and answers. The instance folder
//   is the user's roaming application data folder, private to the user.
//
// Thread safety: OnRaise may be called from any thread; the raise function
// runs on the listener's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/filelock.hpp"
#include "os/local_pipe.hpp"

namespace tavrel::shell {

// The instance folder exists but cannot be this user's private folder: it
// is a link or not a folder, or it belongs to another user.
inline const Error ErrInstanceFolder = errors::New("shell: the instance folder is not private");

// $XDG_RUNTIME_DIR/tavrel, else <config dir>/tavrel (the entry URL's folder).
std::string InstanceFolder();
// The user data folder the lock stands for: <config dir>/tavrel, where the
// last-project pointer, the folder preference and the tools live. With
// neither $XDG_CONFIG_HOME nor $HOME it is "tavrel-UID" in $TMPDIR (else
// /tmp): a name of this user's own in a folder every user shares.
std::string UserDataFolder();

class SingleInstance {
 public:
  // Takes the instance lock for `dataDir` in `folder` and starts
  // listening. The folder is created with mode 0700; an existing one must
  // be a real folder owned by this user (a wider mode is narrowed to
  // 0700), else "shell: FOLDER belongs to another user (uid N); …" or
  // "shell: FOLDER is a link…" wrapping ErrInstanceFolder, since whoever
  // owns it could plant a lock or a socket there. Held by a running
  // program: an error wrapping ErrLockHeld with its LockHolder.
  static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& folder, const std::string& dataDir);
  // Stops listening and removes the socket; the lock ends with it.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // What a "raise" request does: true when a window came to the front.
  void OnRaise(std::function<bool()> raise);

 private:
  SingleInstance() = default;
  void serve();
  void answer(int conn);
  // The reply to a "raise" request, line break included.
  std::string answerRaise();

  std::shared_ptr<FileLock> lock_;
  std::string socketPath_;
  // Windows: the named pipe in place of the socket file.
  std::shared_ptr<os::LocalPipeServer> pipe_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  std::function<bool()> raise_;
};

// The name of `dataDir` in the guard's file and pipe names: 16 hex digits.
std::string InstanceKey(const std::string& dataDir);

// Asks the program holding the instance lock for `dataDir` to raise its
// window, trying for up to `wait` while it is still starting; true when it
// answered that it did.
bool AskToRaise(const std::string& folder, const std::string& dataDir, std::chrono::milliseconds wait);

}  // namespace tavrel::shell
