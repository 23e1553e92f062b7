// The files of Windows. Descriptors are C runtime descriptors over Win32
// handles (_open_osfhandle), so `Fd` stays an int; every call below works
// on the handle with the …W functions, paths converted by win32::WidePath.
//
// Where POSIX and Windows differ, the Windows-correct thing is done and
// the function says so: files are opened with every sharing mode (a file
// open here can be renamed or removed by others, as on POSIX), modes map
// to the read-only attribute, links are symbolic-link reparse points.
#include <io.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "os/files.hpp"
#include "os/system.hpp"
#include "os/win32.hpp"

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif
#ifndef FSCTL_GET_REPARSE_POINT
#define FSCTL_GET_REPARSE_POINT 0x000900A8
#endif

namespace tavrel::os {
namespace win32 {

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring WidePath(std::string_view path) {
  std::wstring w = Wide(path);
  if (w.size() < MAX_PATH - 12 || w.starts_with(L"\\\\?\\")) return w;
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string NarrowPath(std::wstring_view p) {
  if (p.starts_with(L"\\\\?\\UNC\\") && p.size() - 8 + 2 < MAX_PATH) return "\\\\" + Narrow(p.substr(8));
  if (p.starts_with(L"\\\\?\\") && p.size() - 4 < MAX_PATH) return Narrow(p.substr(4));
  return Narrow(p);
}

int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND:
    case ERROR_INVALID_NAME:  // a name no file can have cannot name one
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANNOT_MAKE:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE: return EBUSY;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED: return EPIPE;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW: return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_INVALID_FUNCTION: return ENOSYS;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH: return ENOEXEC;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_OPERATION_ABORTED: return EINTR;
    case WAIT_TIMEOUT: return ETIMEDOUT;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_PARAMETER:
    default: return EINVAL;
  }
}

int Fail() { return Fail(::GetLastError()); }
int Fail(DWORD code) {
  errno = ErrnoOf(code);
  return -1;
}

namespace {
// The C runtime calls this for a descriptor that is not open instead of
// ending the process: the call then fails with EBADF, as POSIX does.
void ignoreInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {}
const bool kQuietRuntime = (_set_invalid_parameter_handler(ignoreInvalidParameter), true);
}  // namespace

HANDLE HandleOf(int fd) {
  (void)kQuietRuntime;
  if (fd < 0) {
    errno = EBADF;
    return INVALID_HANDLE_VALUE;
  }
  const intptr_t h = _get_osfhandle(fd);
  if (h == -1 || h == -2) {
    errno = EBADF;
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(h);
}

int DescriptorOf(HANDLE h, int crtFlags) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    const int e = errno ? errno : EMFILE;
    ::CloseHandle(h);
    errno = e;
  }
  return fd;
}

}  // namespace win32

using namespace win32;

namespace {

bool isFolder(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION bi{};
  return ::GetFileInformationByHandle(h, &bi) && (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isLinkReparse(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

// `name` inside the folder `dir` (an absolute `name` stands on its own).
std::string joinVia(Fd dir, const std::string& name) {
  const bool absolute = (name.size() > 2 && name[1] == ':') || name.starts_with("\\\\") || name.starts_with("//");
  if (absolute) return name;
  return PathVia(dir, name);
}

HANDLE openHandle(const std::wstring& w, unsigned flags, unsigned mode) {
  DWORD access = 0;
  if (flags & kRead) access |= GENERIC_READ;
  if (flags & kWrite) access |= (flags & kAppend) ? (FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE) : GENERIC_WRITE;
  if (access == 0) access = FILE_READ_ATTRIBUTES;
  DWORD disposition = OPEN_EXISTING;
  if ((flags & kCreate) && (flags & kExclusive)) disposition = CREATE_NEW;
  else if ((flags & kCreate) && (flags & kTruncate)) disposition = CREATE_ALWAYS;
  else if (flags & kCreate) disposition = OPEN_ALWAYS;
  else if (flags & kTruncate) disposition = TRUNCATE_EXISTING;
  // Folders open only with backup semantics; a name taken exclusively is
  // never followed (CREATE_NEW fails on a link, as O_EXCL does).
  DWORD attrs = FILE_FLAG_BACKUP_SEMANTICS;
  if ((flags & kNoFollow) || (flags & kExclusive)) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  if ((flags & kCreate) && !(mode & 0222)) attrs |= FILE_ATTRIBUTE_READONLY;
  return ::CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, attrs, nullptr);
}

int fill(HANDLE h, FileInfo* out, bool linkItself) {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h, &bi)) {
    // Pipes and consoles have no file information: their kind is enough.
    const DWORD type = ::GetFileType(h);
    if (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) {
      if (out) {
        *out = FileInfo{};
        out->kind = type == FILE_TYPE_PIPE ? Kind::Pipe : Kind::Device;
        out->mode = 0600;
        out->mine = true;
      }
      return 0;
    }
    return Fail();
  }
  if (!out) return 0;
  FILE_BASIC_INFO basic{};
  const bool haveBasic = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
  *out = FileInfo{};
  const bool folder = bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  out->kind = linkItself && isLinkReparse(h) ? Kind::Link : folder ? Kind::Folder : Kind::File;
  if (::GetFileType(h) == FILE_TYPE_CHAR) out->kind = Kind::Device;
  out->device = bi.dwVolumeSerialNumber;
  out->inode = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  out->links = bi.nNumberOfLinks;
  out->size = folder ? 0 : static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  const auto ft = [](FILETIME t) {
    return static_cast<long long>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  };
  out->modifiedNs = UnixNs(ft(bi.ftLastWriteTime));
  out->changedNs = haveBasic ? UnixNs(basic.ChangeTime.QuadPart) : out->modifiedNs;
  // Permission bits: the read-only attribute takes the write bits away.
  // Ownership is an access list on Windows; a file this process can open
  // counts as this user's.
  out->mode = (bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (folder) out->mode |= 0111;
  out->mine = true;
  out->owner = 0;
  return 0;
}

int statPath(const std::string& path, FileInfo* out, bool follow) {
  const std::wstring w = WidePath(path);
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail();
  const int rc = fill(h, out, !follow);
  const int e = errno;
  ::CloseHandle(h);
  errno = e;
  return rc;
}

// Another process (an indexer, an antivirus, a media player) may hold a
// file open without delete sharing for a moment: such a failure is tried
// again for up to kHeldRetryMs (10 ms apart at first, then 50 ms) before
// it is reported (EBUSY for a sharing or lock violation, EACCES).
constexpr ULONGLONG kHeldRetryMs = 1500;

template <typename Op>
bool withRetry(Op op) {
  const ULONGLONG deadline = ::GetTickCount64() + kHeldRetryMs;
  for (int attempt = 0;; ++attempt) {
    if (op()) return true;
    const DWORD e = ::GetLastError();
    const bool held = e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED || e == ERROR_LOCK_VIOLATION;
    if (!held || ::GetTickCount64() >= deadline) {
      ::SetLastError(e);
      return false;
    }
    ::Sleep(attempt < 5 ? 10 : 50);
  }
}

// Whether another open of the file `w` keeps it from being deleted or
// renamed (it was opened without delete sharing).
bool heldOpen(const std::wstring& w) {
  HANDLE h = ::CreateFileW(w.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

bool clearReadOnly(const std::wstring& w) {
  const DWORD a = ::GetFileAttributesW(w.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) &&
         ::SetFileAttributesW(w.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

// The absolute path each open folder was opened by, for PathVia where the
// system cannot name the folder from its handle (GetFinalPathNameByHandleW
// fails for some long paths under Wine). Keyed by descriptor and checked
// against the handle, so a reused number never finds another's path.
std::mutex folderMu;
std::map<Fd, std::pair<HANDLE, std::string>> folderPaths;

void rememberFolder(Fd fd, HANDLE h, const std::string& path) {
  std::wstring w = Wide(path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  const DWORD n = ::GetFullPathNameW(WidePath(path).c_str(), 0, nullptr, nullptr);
  std::wstring full(n, L'\0');
  if (n > 0) full.resize(::GetFullPathNameW(WidePath(path).c_str(), n, full.data(), nullptr));
  std::lock_guard lock(folderMu);
  folderPaths[fd] = {h, NarrowPath(full.empty() ? w : full)};
}

std::string rememberedFolder(Fd fd, HANDLE h) {
  std::lock_guard lock(folderMu);
  auto it = folderPaths.find(fd);
  return it != folderPaths.end() && it->second.first == h ? it->second.second : std::string();
}

std::string randomName(size_t n) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[32];
  SecureRandom(raw, n);
  std::string out(n, 'x');
  for (size_t i = 0; i < n; ++i) out[i] = kChars[raw[i] % 36];
  return out;
}

}  // namespace

std::string ErrorText(int errnum) {
  switch (errnum) {
    case EBUSY: return "The file is in use by another program";
    case ELOOP: return "Too many levels of symbolic links";
    case ENAMETOOLONG: return "File name too long";
    case EXDEV: return "Invalid cross-device link";
    case ENOMEM: return "Cannot allocate memory";
    case ETIMEDOUT: return "Connection timed out";
    case EAGAIN:
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    default: return std::strerror(errnum);
  }
}

Fd Open(const std::string& path, unsigned flags, unsigned mode) {
  HANDLE h = openHandle(WidePath(path), flags, mode);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    return Fail(e == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : e);
  }
  if ((flags & kNoFollow) && isLinkReparse(h)) {
    ::CloseHandle(h);
    errno = ELOOP;
    return -1;
  }
  if ((flags & kFolder) && !isFolder(h)) {
    ::CloseHandle(h);
    errno = ENOTDIR;
    return -1;
  }
  if ((flags & kWrite) && isFolder(h)) {
    ::CloseHandle(h);
    errno = EISDIR;
    return -1;
  }
  int crt = (flags & kReadWrite) == kReadWrite ? _O_RDWR : (flags & kWrite) ? _O_WRONLY : _O_RDONLY;
  if (flags & kAppend) crt |= _O_APPEND;
  const bool folder = isFolder(h);
  const Fd fd = DescriptorOf(h, crt);
  if (fd >= 0 && folder) rememberFolder(fd, h, path);
  return fd;
}

Fd OpenAt(Fd dir, const std::string& name, unsigned flags, unsigned mode) {
  return Open(joinVia(dir, name), flags, mode);
}

int Close(Fd fd) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  {
    std::lock_guard lock(folderMu);
    if (auto it = folderPaths.find(fd); it != folderPaths.end() && it->second.first == h) folderPaths.erase(it);
  }
  return _close(fd) == 0 ? 0 : -1;
}

Fd Duplicate(Fd fd) {
  HANDLE h = HandleOf(fd), dup = nullptr;
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return Fail();
  return DescriptorOf(dup, 0);
}

int64_t Read(Fd fd, void* buf, size_t n) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  DWORD got = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;  // the writer is gone: the end
    if (e == ERROR_NO_DATA) {
      errno = EAGAIN;  // a pipe in no-wait mode with nothing in it
      return -1;
    }
    return Fail(e);
  }
  return got;
}

// Windows moves the file position with a positioned read or write (POSIX
// pread/pwrite do not): callers do not mix them with Read/Write on one
// descriptor.
int64_t ReadAt(Fd fd, void* buf, size_t n, int64_t offset) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, &o)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF) return 0;
    return Fail(e);
  }
  return got;
}

int64_t Write(Fd fd, const void* buf, size_t n) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  DWORD put = 0;
  if (!::WriteFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &put, nullptr)) return Fail();
  return put;
}

int64_t WriteAt(Fd fd, const void* buf, size_t n, int64_t offset) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD put = 0;
  if (!::WriteFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &put, &o)) return Fail();
  return put;
}

int Truncate(Fd fd, int64_t size) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  return ::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) ? 0 : Fail();
}

// FlushFileBuffers. A folder's names are in the file system's journal
// once the call that changed them returned (NTFS), and a folder handle
// cannot be flushed: syncing one succeeds.
int Sync(Fd fd) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (isFolder(h)) return 0;
  if (::FlushFileBuffers(h)) return 0;
  const DWORD e = ::GetLastError();
  if (e == ERROR_INVALID_HANDLE && ::GetFileType(h) != FILE_TYPE_DISK) return 0;  // a pipe or console
  return Fail(e);
}

// Only pipes have a no-wait mode on Windows; for files (which never wait
// for long) this succeeds and changes nothing.
int SetNonBlocking(Fd fd, bool on) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (::GetFileType(h) != FILE_TYPE_PIPE) return 0;
  DWORD mode = on ? PIPE_NOWAIT : PIPE_WAIT;
  return ::SetNamedPipeHandleState(h, &mode, nullptr, nullptr) ? 0 : Fail();
}

// The read-only attribute stands for the write bits; other bits have no
// Windows counterpart (access lists are left as inherited).
int SetModeOf(Fd fd, unsigned mode) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  FILE_BASIC_INFO b{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &b, sizeof b)) return Fail();
  const DWORD before = b.FileAttributes;
  if (mode & 0222) b.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else b.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  if (b.FileAttributes == before) return 0;
  if (b.FileAttributes == 0) b.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(h, FileBasicInfo, &b, sizeof b) ? 0 : Fail();
}

// Sequential access is a flag of CreateFileW only: nothing to do later.
void AdviseSequential(Fd) {}

// Windows has no name that follows an open folder wherever it moves: the
// folder's current final path (GetFinalPathNameByHandleW), then `name`.
std::string PathVia(Fd dir, std::string_view name) {
  HANDLE h = HandleOf(dir);
  std::string out;
  if (h != INVALID_HANDLE_VALUE) {
    std::wstring buf(512, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n >= buf.size()) {
      buf.resize(n + 1);
      n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    }
    if (n > 0 && n < buf.size()) {
      buf.resize(n);
      out = NarrowPath(buf);
    } else {
      out = rememberedFolder(dir, h);
    }
  }
  if (!name.empty()) {
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
    out += name;
  }
  return out;
}

int Stat(const std::string& path, FileInfo* out) { return statPath(path, out, true); }
int LinkStat(const std::string& path, FileInfo* out) { return statPath(path, out, false); }

int StatOf(Fd fd, FileInfo* out) {
  HANDLE h = HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  return fill(h, out, false);
}

int StatAt(Fd dir, const std::string& name, FileInfo* out, bool follow) {
  return statPath(joinVia(dir, name), out, follow);
}

// Windows runs a file by its name's ending, not by a permission bit.
bool CanRun(const std::string& path) { return IsExecutableFile(path); }

// The mode is POSIX's; a folder on Windows inherits its parent's access
// list, which keeps a folder in the user's profile private.
int MakeFolder(const std::string& path, unsigned) {
  return ::CreateDirectoryW(WidePath(path).c_str(), nullptr) ? 0 : Fail();
}
int MakeFolderAt(Fd dir, const std::string& name, unsigned mode) { return MakeFolder(joinVia(dir, name), mode); }

// POSIX removes a name whatever the file's mode: the read-only attribute
// is cleared first when it is in the way.
int Remove(const std::string& path) {
  const std::wstring w = WidePath(path);
  const DWORD a = ::GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    errno = EISDIR;
    return -1;
  }
  // A link to a folder is removed as a folder entry.
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
    return ::RemoveDirectoryW(w.c_str()) ? 0 : Fail();
  if (withRetry([&] { return ::DeleteFileW(w.c_str()) != 0; })) return 0;
  const DWORD e = ::GetLastError();
  if (e == ERROR_ACCESS_DENIED && clearReadOnly(w) && ::DeleteFileW(w.c_str())) return 0;
  return Fail(e);
}

int RemoveFolder(const std::string& path) {
  const std::wstring w = WidePath(path);
  return withRetry([&] { return ::RemoveDirectoryW(w.c_str()) != 0; }) ? 0 : Fail();
}

// Depth first through FindFirstFileExW; a link (a reparse point) is
// removed as a name, never entered; read-only files go as Remove says.
int RemoveTree(const std::string& path) {
  const std::wstring w = WidePath(path);
  const DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = ::GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? 0 : Fail(e);
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT)) return Remove(path) == 0 || errno == ENOENT ? 0 : -1;
  std::vector<std::string> names;
  {
    WIN32_FIND_DATAW fd{};
    HANDLE f = ::FindFirstFileExW(WidePath(path + "\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (f == INVALID_HANDLE_VALUE) return Fail();
    do {
      const std::wstring_view n = fd.cFileName;
      if (n != L"." && n != L"..") names.push_back(Narrow(n));
    } while (::FindNextFileW(f, &fd));
    ::FindClose(f);
  }
  int rc = 0, err = 0;
  for (const std::string& n : names) {
    if (RemoveTree(path + "\\" + n) != 0 && rc == 0) {
      rc = -1;
      err = errno;
    }
  }
  if (rc != 0) {
    errno = err;
    return -1;
  }
  return RemoveFolder(path) == 0 || errno == ENOENT ? 0 : -1;
}

int RemoveAt(Fd dir, const std::string& name, bool folder) {
  const std::string p = joinVia(dir, name);
  return folder ? RemoveFolder(p) : Remove(p);
}

// The atomic replace: MoveFileExW(MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH), tried again for up to 1.5 s while another
// process holds the target or the file (withRetry), then EBUSY when one of
// them is still held open, else EACCES; the caller flushed the new file
// first (Sync). A folder cannot replace one in a single step on Windows:
// an empty target folder is removed first.
int Rename(const std::string& from, const std::string& to) {
  const std::wstring f = WidePath(from), t = WidePath(to);
  const DWORD fa = ::GetFileAttributesW(f.c_str()), ta = ::GetFileAttributesW(t.c_str());
  if (fa != INVALID_FILE_ATTRIBUTES && ta != INVALID_FILE_ATTRIBUTES && (fa & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!(ta & FILE_ATTRIBUTE_DIRECTORY)) {
      errno = ENOTDIR;
      return -1;
    }
    if (f != t && !::RemoveDirectoryW(t.c_str())) return Fail();
  }
  if (fa != INVALID_FILE_ATTRIBUTES && ta != INVALID_FILE_ATTRIBUTES && !(fa & FILE_ATTRIBUTE_DIRECTORY) &&
      (ta & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    return -1;
  }
  const bool ok = withRetry([&] {
    return ::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
  if (ok) return 0;
  const DWORD e = ::GetLastError();
  // Access denied is also what a file held open without delete sharing
  // gives: told apart from a denial of rights by asking for delete access.
  if (e == ERROR_ACCESS_DENIED && (heldOpen(t) || heldOpen(f))) return Fail(ERROR_SHARING_VIOLATION);
  return Fail(e);
}

int RenameAt(Fd fromDir, const std::string& from, Fd toDir, const std::string& to) {
  return Rename(joinVia(fromDir, from), joinVia(toDir, to));
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  const std::wstring f = WidePath(from), t = WidePath(to);
  const bool ok = withRetry([&] { return ::MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH) != 0; });
  return ok ? 0 : Fail();
}

// Windows has no exchange of two names in one step.
int RenameExchange(const std::string&, const std::string&) {
  errno = ENOSYS;
  return -1;
}

int HardLink(const std::string& from, const std::string& to) {
  return ::CreateHardLinkW(WidePath(to).c_str(), WidePath(from).c_str(), nullptr) ? 0 : Fail();
}

// A symbolic link; without Developer Mode or the privilege Windows refuses
// it (EACCES).
int MakeLink(const std::string& target, const std::string& path) {
  std::wstring t = Wide(target);
  for (auto& c : t)
    if (c == L'/') c = L'\\';
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const DWORD a = ::GetFileAttributesW(t.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (::CreateSymbolicLinkW(WidePath(path).c_str(), t.c_str(), flags)) return 0;
  const DWORD e = ::GetLastError();
  if (e == ERROR_INVALID_PARAMETER && ::CreateSymbolicLinkW(WidePath(path).c_str(), t.c_str(), flags & ~0x2u)) return 0;
  return Fail(e);
}

namespace {
// The part of REPARSE_DATA_BUFFER a symbolic link uses (the driver kit's
// header is not part of the user-mode one).
struct LinkReparse {
  ULONG tag;
  USHORT dataLength, reserved;
  USHORT substituteOffset, substituteLength, printOffset, printLength;
  ULONG flags;  // symbolic links only; mount points have no flags
  WCHAR path[1];
};
}  // namespace

int ReadLink(const std::string& path, std::string* out) {
  HANDLE h = ::CreateFileW(WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail();
  std::vector<unsigned char> buf(16 * 1024 + 64);
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()),
                                    &got, nullptr);
  const DWORD e = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) {
    errno = e == ERROR_NOT_A_REPARSE_POINT ? EINVAL : ErrnoOf(e);
    return -1;
  }
  const auto* r = reinterpret_cast<const LinkReparse*>(buf.data());
  const WCHAR* base = nullptr;
  if (r->tag == IO_REPARSE_TAG_SYMLINK) base = r->path;
  else if (r->tag == IO_REPARSE_TAG_MOUNT_POINT) base = reinterpret_cast<const WCHAR*>(&r->flags);
  else {
    errno = EINVAL;
    return -1;
  }
  // The name as given (the print name), else the substitute without "\??\".
  std::wstring_view name(base + r->printOffset / 2, r->printLength / 2);
  if (name.empty()) {
    name = std::wstring_view(base + r->substituteOffset / 2, r->substituteLength / 2);
    if (name.starts_with(L"\\??\\")) name.remove_prefix(4);
  }
  *out = Narrow(name);
  return 0;
}

int SetMode(const std::string& path, unsigned mode) {
  const std::wstring w = WidePath(path);
  const DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Fail();
  DWORD next = (mode & 0222) ? (a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (a | FILE_ATTRIBUTE_READONLY);
  if (a & FILE_ATTRIBUTE_DIRECTORY) next &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);  // means "customized" there
  if (next == a) return 0;
  return ::SetFileAttributesW(w.c_str(), next ? next : FILE_ATTRIBUTE_NORMAL) ? 0 : Fail();
}

// The final path of the file (links resolved, the long name, the drive
// letter), "\\?\" left out where the path fits in MAX_PATH.
int RealPath(const std::string& path, std::string* out) {
  HANDLE h = ::CreateFileW(WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail();
  std::wstring buf(512, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  const DWORD e = ::GetLastError();
  ::CloseHandle(h);
  if (n == 0 || n >= buf.size()) {
    // Some systems (Wine) cannot name a handle whose path is beyond
    // MAX_PATH: the file exists, so its full path with "." and ".."
    // resolved stands in (links inside it are then kept as they are).
    const std::wstring w = WidePath(path);
    const DWORD m = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (m == 0) return Fail(e);
    std::wstring full(m, L'\0');
    full.resize(::GetFullPathNameW(w.c_str(), m, full.data(), nullptr));
    *out = NarrowPath(full);
    return 0;
  }
  buf.resize(n);
  *out = NarrowPath(buf);
  return 0;
}

int ListFolder(Fd dir, std::vector<std::string>* out) {
  if (HandleOf(dir) == INVALID_HANDLE_VALUE) return -1;
  const std::string base = PathVia(dir);
  if (base.empty()) {
    errno = EBADF;
    return -1;
  }
  WIN32_FIND_DATAW fd{};
  HANDLE f = ::FindFirstFileExW(WidePath(base + "\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                0);
  if (f == INVALID_HANDLE_VALUE) return Fail();
  out->clear();
  do {
    const std::wstring_view n = fd.cFileName;
    if (n != L"." && n != L"..") out->push_back(Narrow(n));
  } while (::FindNextFileW(f, &fd));
  const DWORD e = ::GetLastError();
  ::FindClose(f);
  if (e != ERROR_NO_MORE_FILES) return Fail(e);
  return 0;
}

namespace {
template <typename Make>
int makeUnique(std::string& pattern, Make make) {
  if (pattern.size() < 6 || pattern.compare(pattern.size() - 6, 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    pattern.replace(pattern.size() - 6, 6, randomName(6));
    const int r = make(pattern);
    if (r >= 0 || errno != EEXIST) return r;
  }
  errno = EEXIST;
  return -1;
}
}  // namespace

Fd MakeTempFile(std::string& pattern) {
  return makeUnique(pattern, [](const std::string& p) { return Open(p, kReadWrite | kCreate | kExclusive, 0600); });
}

int MakeTempFolder(std::string& pattern) {
  return makeUnique(pattern, [](const std::string& p) { return MakeFolder(p, 0700); });
}

}  // namespace tavrel::os
