// What the system says about this user, this machine and this program:
// known folders, the program's own path, the search path, user and host
// identity, secure random bytes and the usable processors.
//
// Folders come from the environment as the freedesktop base-directory
// rules give them; an empty string means "not known" and is the caller's
// to report. A folder under $HOME is joined with one "/" whether or not
// $HOME ends with one. Thread safety: any thread (the environment is not changed
// while threads run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::os {

// ---- known folders

// $HOME when set and not empty, else "".
std::string HomeFolder();
// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else
// "$HOME/.config" when $HOME is set and not empty, else "".
std::string ConfigFolder();
// The user's data folder: $XDG_DATA_HOME when absolute, else
// "$HOME/.local/share" when $HOME is absolute, else "".
std::string DataFolder();
// The user's cache folder: $XDG_CACHE_HOME when absolute, else
// "$HOME/.cache" when $HOME is absolute, else "".
std::string CacheFolder();
// The folder for this user's sockets and other runtime files:
// $XDG_RUNTIME_DIR when absolute, else "".
std::string RuntimeFolder();
// The folder for temporary files: $TMPDIR when absolute, else "/tmp".
std::string TempFolder();

// A path that names the running program's own file, even once that file
// was replaced or removed ("/proc/self/exe"): to copy or link it.
std::string_view SelfExecutableFile();
// The absolute path of the running program, links resolved, into `*out`:
// 0, or -1 with errno (the error is SelfExecutableFile's).
int ExecutablePath(std::string* out);

// ---- the search path

// Whether `path` is a regular file this process may execute.
bool IsExecutableFile(const std::string& path);
// The first "DIR/NAME" for the absolute folders DIR of $PATH in order
// that IsExecutableFile accepts. Relative entries (the empty one means
// ".") are skipped: a program planted in whatever folder we run from is
// never picked. `name` must not contain a "/".
std::optional<std::string> FindOnSearchPath(std::string_view name);

// ---- identity

// The real and the effective user id.
uint64_t UserId();
uint64_t EffectiveUserId();
// The machine's host name, or "" when it cannot be read.
std::string HostName();
// The operating system's name as the update service and the page know it:
// "linux" here ("windows", "darwin" for the other systems).
std::string_view PlatformName();
// The machine's hardware name as the kernel reports it ("x86_64",
// "aarch64"), or "" when it cannot be read.
std::string MachineName();

// ---- resources

// Fills `buf` with `n` bytes from the system's secure random source
// (getrandom); false when the source fails.
bool SecureRandom(void* buf, size_t n);

// The calendar time of `t` in UTC (gmtime_r) or in the local time zone
// (localtime_r); false when `t` is out of the system's range.
bool UtcCalendar(std::time_t t, std::tm* out);
bool LocalCalendar(std::time_t t, std::tm* out);
// Seconds since 1970 of a calendar time in UTC (timegm): fields out of
// their ranges carry over.
std::time_t UtcSeconds(std::tm tm);

// Overwrites `n` bytes at `buf` with zeros in a way the compiler may not
// leave out (secrets about to be freed).
void SecureWipe(void* buf, size_t n);

// The processors this process may run on (its affinity: a container or a
// cluster task is often given fewer than the machine has), at least 1.
size_t UsableProcessors();

}  // namespace tavrel::os
