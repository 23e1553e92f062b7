// The path rules of the platform: which characters separate names, where
// a path's root ends, whether a path is absolute, when two names are the
// same name, and the absolute form of a path. Everything that takes paths
// apart (base/fs: join, baseName, dirName, cleanPath, relPath) asks here
// instead of knowing the platform.
//
// Paths are UTF-8. POSIX: "/" separates; the root is a leading "/".
// Windows: "\" and "/" both separate (either may appear in one path); a
// root is a drive ("C:" alone is relative to that drive's current folder,
// "C:\" is its root), a share ("\\server\share\"), a "\\?\" or "\\.\"
// path ("\\?\C:\", "\\?\UNC\server\share\"), or a lone leading separator
// (the current drive's root, which is not absolute).
//
// Thread safety: any thread. Only AbsolutePath asks the system (the
// current folder); the rest is text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::os {

// The separator this platform writes between names: '/' or '\\'.
char PathSeparator();
// Whether `c` separates names.
bool IsPathSeparator(char c);

// The length of the root at the start of `path`, 0 for a relative path.
// POSIX: 1 for a leading "/" (the separators after it are not part of
// it). Windows: "C:" 2, "C:\x" 3, "\x" 1, "\\server\share\x" up to and
// with the separator after the share (the whole text when no separator
// follows it; a share name is required), "\\?\C:\x" 7,
// "\\?\UNC\server\share\x" as a share, "\\.\pipe\x" up to and with the
// separator after the device name.
size_t PathRootLength(std::string_view path);

// Whether `path` names a file without reference to a current folder or
// drive: POSIX, a leading "/"; Windows, a drive with its separator
// ("C:\", "C:/"), a share, or a "\\?\" / "\\.\" path.
bool IsAbsolutePath(std::string_view path);

// Whether `a` and `b` name the same entry of a folder, or the same root:
// byte for byte on POSIX; on Windows ignoring case as the file system
// does (ordinal case folding, CompareStringOrdinal) and taking "/" and "\"
// as the same.
bool SamePathName(std::string_view a, std::string_view b);

// `path` made absolute against the current folder: 0 with `*out` set, or
// -1 with errno. POSIX: an absolute path as it is, else the current
// folder, "/" and `path`, not cleaned (as std::filesystem::absolute).
// Windows: GetFullPathNameW, which also resolves "." and ".." and turns
// "/" into "\" (a drive-relative "C:x" takes that drive's current folder).
int AbsolutePath(const std::string& path, std::string* out);

}  // namespace tavrel::os
