// Small file-system helpers over the platform's files (os/files.hpp).
// Failures are errors of the form "OP PATH: reason" (for example "open
// /a/b: no such file or directory") carrying a SysError payload with the
// errno value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "os/files.hpp"

namespace tavrel::fs {

struct SysError {
  std::string op;
  std::string path;
  int errnum = 0;
};

// An error "OP PATH: reason" for `errnum`.
Error osError(std::string_view op, std::string_view path, int errnum);
// Whether `err` (or a cause) is an osError for a missing file.
bool isNotExist(const Error& err);

// Writes all of `data` to `fd`, retrying short and interrupted writes; a
// failure is reported as "write PATH: reason".
Result<void> writeAll(os::Fd fd, std::string_view data, const std::string& path);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);
// The content of a regular file of at most `maxBytes`: anything else fails
// at once, "read PATH: not a regular file" (a FIFO, a device, a folder:
// opened without blocking, never read) or "read PATH: file too large".
// The one reader for files another program or user may have put in place.
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes);
// A descriptor (blocking, close-on-exec) reading the regular file at `path`;
// `*st` (may be null) gets its status. Anything else fails at once without
// blocking, "OP PATH: not a regular file". With `ownFile` the file must be
// one this program wrote itself: a link at `path` is refused, never
// followed ("OP PATH: is a link"), and so is a file with other names, a
// hard link ("OP PATH: has other names").
Result<os::Fd> openRegular(const std::string& path, std::string_view op, os::FileInfo* st = nullptr, bool ownFile = false);
// Creates `path` and every missing ancestor with `mode`; an existing
// directory is success.
Result<void> mkdirAll(const std::string& path, unsigned mode = 0755);
// Makes the names in the folder `path` durable (after a rename into it):
// "open PATH: reason" or "sync PATH: reason" on failure.
Result<void> syncFolder(const std::string& path);
// Removes a file or a whole tree; a missing path is success.
Result<void> removeAll(const std::string& path);

// A folder held open: what is done inside it goes through the descriptor,
// so a link or a rename made later on the way to its path changes nothing.
// The path is kept for messages only.
class Folder {
 public:
  // The folder at `path`; links on the way are followed (a folder the user
  // named, such as a project folder reached through a link of theirs).
  static Result<Folder> Open(const std::string& path);

  Folder(Folder&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Folder& operator=(Folder&& o) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The real folder `name` inside this one, made with `mode` (less the
  // umask) when it is missing. Anything else at that name (a link, a file,
  // a folder of another user) is refused, never followed: "PATH is not a
  // folder of this user".
  Result<Folder> OwnedChild(std::string_view name, unsigned mode) const;
  // A new folder `prefix` + six random characters inside this one, mode
  // 0700, checked to be the one made. `*name` (may be null) gets its name.
  Result<Folder> MakeTemp(std::string_view prefix, std::string* name = nullptr) const;

  // `name` as this process reaches it inside the folder whatever happens to
  // the folder's path: "/proc/self/fd/N/NAME" ("/proc/self/fd/N" for an
  // empty name). A child process may take "/proc/self/fd/N" as its working
  // folder (its copy of the descriptor lives until its exec); the program
  // it runs must then name files relative to that folder.
  std::string via(std::string_view name = "") const;

  os::Fd fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  Folder(os::Fd fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  os::Fd fd_ = os::kNoFd;
  std::string path_;
};

// Removes `name` inside the folder `dirfd` and, when it is a real folder,
// all it holds, without following a link anywhere (a link is removed as a
// name). False when something stayed.
bool removeTreeAt(os::Fd dirfd, const std::string& name);
// Removes everything inside the folder open as `fd` (as removeTreeAt).
bool clearFolder(os::Fd fd);

bool exists(const std::string& path);
bool isDir(const std::string& path);

// Paths as text, by the platform's rules (os/paths.hpp: separators,
// roots). On POSIX "/" separates; on Windows "\" and "/" both do, and a
// root may be a drive ("C:\", "C:"), a share ("\\server\share\") or a
// "\\?\" path. What these write between names is the platform's
// separator ("/", "\").

// The last name of `path`, separators at its end ignored; a root alone
// ("/", "C:\") is its own last name, "" stays "".
std::string baseName(std::string_view path);
// All of `path` but its last name and the separator before it: its root
// when nothing else is left, "." for a relative path of one name.
std::string dirName(std::string_view path);
// `b` inside `a`: one separator between them (none after a drive alone,
// "C:" + "x" = "C:x"); separators at the start of `b` are dropped.
std::string join(std::string_view a, std::string_view b);
// Whether `path` is absolute on this platform (os::IsAbsolutePath).
bool isAbs(std::string_view path);

// Lexical path cleaning: repeated separators collapse, "." elements go,
// ".." removes the element before it (and is dropped at the root of an
// absolute path); empty becomes "." ("C:" alone "C:."). The result uses
// the platform's separator.
std::string cleanPath(std::string_view path);
// `target` relative to `base`, both cleaned; fails when their roots differ
// (one absolute and the other not, other drives or shares), or when `base`
// has ".." elements that cannot be undone: "Rel: can't make TARGET
// relative to BASE". Names compare as the platform's file names do (on
// Windows without regard to case).
Result<std::string> relPath(std::string_view base, std::string_view target);
// `path` made absolute against the current folder and cleaned; the error
// is the system's reason.
Result<std::string> absolutePath(std::string_view path);

}  // namespace tavrel::fs
