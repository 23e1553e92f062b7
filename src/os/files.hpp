// The platform's files: the one place where this program calls the
// operating system about files and folders. Everything above it (base/fs,
// the store, the renderer, the updater) names files through these calls.
//
// Contract
// - Plain C++ types only: a descriptor is an opaque `Fd` handed back to
//   these calls, never used as a number by anyone else (only its validity
//   is looked at: `fd >= 0`).
// - Each call reports as the system call it stands for does: -1 (or null,
//   or false where the result is a truth) on failure, with a <cerrno>
//   number (ENOENT, EEXIST, ELOOP, EINTR, ...) left in `errno`. Callers
//   build their messages from that number (fs::osError), so messages are
//   the same on every platform. This is the room's one convention
//   (src/os/README says why).
// - Every descriptor opened here is close-on-exec: a child process never
//   carries one unless the process room passes it on by name.
// - Nothing here retries: an interrupted read or write returns -1/EINTR as
//   the system does, and the caller decides (fs::writeAll loops).
//
// Thread safety: every call is re-entrant; a descriptor is owned by one
// holder, who closes it once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::os {

// An open file or folder. The POSIX implementation's descriptor number; a
// Win32 one keeps its handles behind C runtime descriptors, so the type is
// the same everywhere.
using Fd = int;
inline constexpr Fd kNoFd = -1;

// How a file is opened; a combination of these.
enum OpenFlag : unsigned {
  kRead = 1u << 0,
  kWrite = 1u << 1,
  kReadWrite = kRead | kWrite,
  kCreate = 1u << 2,      // make it when missing, with the given mode (less the umask)
  kExclusive = 1u << 3,   // with kCreate: fail (EEXIST) when the name is taken, links included
  kTruncate = 1u << 4,
  kAppend = 1u << 5,
  kNoFollow = 1u << 6,    // a link at the name is refused (ELOOP), never followed
  kNonBlocking = 1u << 7, // a FIFO or device opens at once instead of waiting
  kFolder = 1u << 8,      // only a folder opens (ENOTDIR otherwise)
  kNoTerminal = 1u << 9,  // a terminal opened never becomes the controlling one
};

// What kind of thing a name or descriptor stands for.
enum class Kind { File, Folder, Link, Pipe, Socket, Device, Other };

// What the system says of a file.
struct FileInfo {
  Kind kind = Kind::Other;
  // Identity: two names or descriptors are the same file when both match.
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;  // names the file has (hard links)
  int64_t size = 0;
  int64_t modifiedNs = 0;  // nanoseconds since 1970
  int64_t changedNs = 0;   // status change, nanoseconds since 1970
  unsigned mode = 0;       // permission bits (07777)
  bool mine = false;       // owned by this process's effective user
  uint32_t owner = 0;      // the owning user's number, for messages (a POSIX uid)
  bool sameFile(const FileInfo& o) const { return device == o.device && inode == o.inode; }
  // Whole seconds of modifiedNs, rounded down (as the system's seconds
  // field: a time before 1970 is one second less, not truncated).
  int64_t modifiedSeconds() const {
    return modifiedNs >= 0 ? modifiedNs / 1000000000 : -((-modifiedNs - 1) / 1000000000) - 1;
  }
};

// The reason a <cerrno> number stands for, as messages give it (fs::osError
// lowers its first letter): strerror's text on POSIX. The C runtime of
// Windows has other texts for some numbers ("Resource device" for EBUSY)
// or none: there the POSIX texts are given, and EBUSY, which the room
// reports for a file another program holds open (a sharing or lock
// violation), says so: "The file is in use by another program".
std::string ErrorText(int errnum);

// --- Descriptors -----------------------------------------------------------

Fd Open(const std::string& path, unsigned flags, unsigned mode = 0644);
// `name` inside the open folder `dir` (a relative name is resolved there,
// whatever has happened to the folder's path since).
Fd OpenAt(Fd dir, const std::string& name, unsigned flags, unsigned mode = 0644);
int Close(Fd fd);
// A second descriptor of the same open file (close-on-exec).
Fd Duplicate(Fd fd);
// Bytes read (0 at the end) or -1.
int64_t Read(Fd fd, void* buf, size_t n);
int64_t ReadAt(Fd fd, void* buf, size_t n, int64_t offset);
int64_t Write(Fd fd, const void* buf, size_t n);
int64_t WriteAt(Fd fd, const void* buf, size_t n, int64_t offset);
// Sets the file's size.
int Truncate(Fd fd, int64_t size);
// Waits until the file's content (for a folder: its names) is on disk.
int Sync(Fd fd);
// Turns waiting reads and writes on (`on` false) or off for `fd`.
int SetNonBlocking(Fd fd, bool on);
int SetModeOf(Fd fd, unsigned mode);
// Tells the system that `fd` will be read once from start to end (a hint:
// nothing fails).
void AdviseSequential(Fd fd);
// `name` as this process reaches it inside the folder open as `dir`
// whatever happens to the folder's path: "/proc/self/fd/N/NAME"
// ("/proc/self/fd/N" for an empty name).
std::string PathVia(Fd dir, std::string_view name = "");

// --- Status ----------------------------------------------------------------

// Follows links.
int Stat(const std::string& path, FileInfo* out);
// A link itself.
int LinkStat(const std::string& path, FileInfo* out);
int StatOf(Fd fd, FileInfo* out);
// `name` inside the folder `dir`; a link itself unless `follow`.
int StatAt(Fd dir, const std::string& name, FileInfo* out, bool follow = false);
// Whether this process may run the file at `path`.
bool CanRun(const std::string& path);

// --- Names -----------------------------------------------------------------

int MakeFolder(const std::string& path, unsigned mode);
int MakeFolderAt(Fd dir, const std::string& name, unsigned mode);
// Removes a name that is not a folder.
int Remove(const std::string& path);
// Removes an empty folder.
int RemoveFolder(const std::string& path);
// Removes `path` and, when it is a real folder, everything in it (a link
// is removed as a name, never followed); a missing path is success.
int RemoveTree(const std::string& path);
// Removes `name` inside `dir`: an empty folder when `folder`, else a name
// that is not one.
int RemoveAt(Fd dir, const std::string& name, bool folder = false);
// Moves `from` to `to` in one step, replacing what `to` names (a file, or
// an empty folder when `from` is one).
int Rename(const std::string& from, const std::string& to);
int RenameAt(Fd fromDir, const std::string& from, Fd toDir, const std::string& to);
// As Rename, but fails (EEXIST) when `to` exists.
int RenameNoReplace(const std::string& from, const std::string& to);
// Trades the two names' places in one step (both must exist); EINVAL or
// ENOSYS where the file system cannot.
int RenameExchange(const std::string& a, const std::string& b);
// A second name `to` for the file `from` (a hard link; EEXIST when taken).
int HardLink(const std::string& from, const std::string& to);
// A symbolic link at `path` pointing at `target`.
int MakeLink(const std::string& target, const std::string& path);
// The target a symbolic link holds.
int ReadLink(const std::string& path, std::string* out);
int SetMode(const std::string& path, unsigned mode);
// The absolute path with every link and "." or ".." resolved.
int RealPath(const std::string& path, std::string* out);
// The names in the folder open as `dir` ("." and ".." left out); `dir`
// stays open and is the caller's.
int ListFolder(Fd dir, std::vector<std::string>* out);

// --- Unique names ----------------------------------------------------------

// A new file made from `pattern`, whose last six characters are "XXXXXX"
// and are replaced in place by the name made (mode 0600, read-write).
Fd MakeTempFile(std::string& pattern);
// A new folder (mode 0700) made as MakeTempFile does.
int MakeTempFolder(std::string& pattern);

}  // namespace tavrel::os
