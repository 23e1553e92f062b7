// Operating-system helpers shared by the services and the media handler:
// banner images as data URLs, the relative paths behind "/media/" URLs,
// and the command that shows a file in the desktop's file manager.
//
// Thread safety: every function is free of shared state and may be called
// from any thread. Nothing here logs except ReadImageFile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tavrel::desktop {

inline const Error ErrImageTooLarge = errors::New("system: image exceeds the preview size limit");
inline const Error ErrMediaPathEscape = errors::New("system: media path escapes the media root");

// Byte limit of an image read for the page's banner preview (20 MiB).
inline constexpr int64_t PreviewImageLimit = 20971520;

// "data:TYPE;base64,..." for the regular file at `path`. A file larger
// than `limit` (when above 0) is refused with ErrImageTooLarge without
// being read, and no more than limit + 1 bytes are ever read. Errors:
// "system: stat PATH: %w", "system: read PATH: %w" (also for a folder, a
// device or a FIFO).
Result<std::string> ImageDataURL(const std::string& path, int64_t limit);

// ImageDataURL with PreviewImageLimit; a failure is logged at warning level
// as "system: read image failed" and returned.
Result<std::string> ReadImageFile(const std::string& path);

// The type found in the first bytes, else the one of the file extension
// (case-insensitive), else "image/png".
std::string mimeForImage(std::string_view path, std::string_view bytes);
// "image/png", "image/jpeg", "image/webp" or "image/gif" by content; empty
// when none matches.
std::string sniffImageMIME(std::string_view bytes);

// The slash-separated path of `path` relative to `root` when it lies
// inside it; otherwise the cleaned path itself (absolute paths then tell
// the caller that the file is outside the root). Empty for a blank path.
std::string MediaPath(std::string_view root, std::string_view path);

// The absolute path under `root` that the URL path `rel` names. Refuses
// with ErrMediaPathEscape a blank root, an empty path, a leading slash, a
// drive letter ("C:"), any ".." element (either slash counts as a
// separator) and any result outside the root. Works on text only; links
// are not resolved.
Result<std::string> MediaPathToAbs(std::string_view root, std::string_view rel);

// Lexical path cleaning: repeated slashes collapse, "." elements go, ".."
// removes the element before it (and is dropped at the root of an absolute
// path); empty becomes ".".
std::string cleanPath(std::string_view path);
// `target` relative to `base`, both cleaned; fails when one is absolute and
// the other is not, or when `base` has ".." elements that cannot be undone.
Result<std::string> relPath(std::string_view base, std::string_view target);

// Argument lists (program first) that show `path` selected in the file
// manager, in the order to try them: org.freedesktop.FileManager1.ShowItems
// over the session bus (through gdbus, else dbus-send, when one is on the
// search path), then xdg-open of the containing folder. The path is made
// absolute and passed as a percent-encoded file URI, never through a shell.
std::vector<std::vector<std::string>> RevealCommands(const std::string& path);
// The first of RevealCommands.
std::vector<std::string> RevealCommand(const std::string& path);

// Runs the reveal commands in order with `run` until one succeeds; when all
// fail, the error of the last one wrapped as "system: no file manager was
// found: %w" (hint::NoFileManager), unless it is a context's error.
using CommandRunner = std::function<Result<void>(const std::vector<std::string>& args)>;
Result<void> Reveal(const std::string& path, const CommandRunner& run);

// Shows a desktop notification through the session's notification service
// (GIO, org.freedesktop.Notifications); fails when there is none.
Result<void> Notify(const std::string& appName, const std::string& title, const std::string& body);

}  // namespace tavrel::desktop
