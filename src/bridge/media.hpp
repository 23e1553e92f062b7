// The media route: files the page plays or shows through "/media/" URLs.
//
// Two forms are served. "/media/export/<sha256 of the path><ext>" names a
// rendered clip output wherever it lies; any other "/media/<relative path>"
// names a file inside the open project's output folder, and neither "..",
// an absolute path, a drive name nor a symbolic link may lead out of it.
// Everything else answers 404 "404 page not found"; methods other than
// GET and HEAD answer 405 "method not allowed".
//
// Files are streamed, never read whole, with Last-Modified, conditional
// requests (If-Modified-Since, If-Unmodified-Since, If-None-Match "*",
// If-Match, If-Range) and single or multiple byte ranges.
//
// Thread safety: the handler keeps no state; `root` and `outputs` are
// called afresh on every request, from any connection thread.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bridge/bridge.hpp"

namespace tavrel::bridge {

inline const Error ErrPathEscapesRoot = errors::New("media: path escapes root");

// The open project's output folder, or "" when none is open.
using RootFunc = std::function<std::string()>;
// The output path of every clip that has one, in clip order.
using OutputsFunc = std::function<std::vector<std::string>()>;

struct Handler {
  RootFunc root;
  OutputsFunc outputs;

  MediaResponse Serve(const MediaRequest& req) const;
  // The handler as the server's media route.
  MediaHandler Route() const;
};

// "/media/export/" + SHA-256 of the cleaned path (64 lower-case hex digits)
// + the path's extension as written (".MP4" stays ".MP4").
std::string OutputURL(std::string_view path);

// The URL under the media route for `path`: the export URL when it is a
// clip output, else "/media/" + its path relative to the output root
// (percent-encoded where a URL needs it), else "" (logged at Warn as
// "system: media path outside output dir" when the path lies outside an
// existing root).
std::string MediaURL(const RootFunc& root, const OutputsFunc& outputs, std::string_view path);

// `target` with every link resolved when it lies inside `root` (also
// resolved); ErrPathEscapesRoot otherwise; the resolving error as is when
// either cannot be resolved (a missing file).
Result<std::string> resolveWithinRoot(const std::string& root, const std::string& target);

// The type of the fixed table by the extension (case-insensitive), else the
// system's registered type for it (/etc/mime.types), else "".
std::string contentTypeFor(std::string_view path);

// Answers `req` with the regular file at `path` (links followed).
MediaResponse serveFile(const MediaRequest& req, const std::string& path);

// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"; the RFC 850 and asctime
// forms are read too).
std::string httpDate(std::time_t t);
bool parseHTTPDate(std::string_view text, std::time_t& out);

}  // namespace tavrel::bridge
