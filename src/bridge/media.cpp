#include "bridge/media.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "desktop/desktop.hpp"
#include "os/files.hpp"
#include "os/system.hpp"

namespace tavrel::bridge {
namespace {

constexpr std::string_view kNotFound = "404 page not found";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

std::optional<std::string> header(const MediaRequest& req, std::string_view name) {
  const std::string want = lowerASCII(name);
  for (auto& [k, v] : req.headers)
    if (lowerASCII(k) == want) return v;
  return std::nullopt;
}

MediaResponse textResponse(int status, std::string_view body) {
  MediaResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(body);
  return r;
}

MediaResponse notFound() { return textResponse(404, kNotFound); }

// The extension from the last "." after the last "/" or "\", as written.
std::string extensionOf(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return std::string(path.substr(dot));
}

// The registered types of /etc/mime.types, read once.
const std::map<std::string, std::string>& systemTypes() {
  static const std::map<std::string, std::string> types = [] {
    std::map<std::string, std::string> out;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream ls(line);
      std::string type, ext;
      if (!(ls >> type)) continue;
      while (ls >> ext) out.emplace("." + lowerASCII(ext), type);
    }
    return out;
  }();
  return types;
}

// Text when the first bytes hold no binary control bytes.
std::string sniff(os::Fd fd) {
  char buf[512];
  int64_t n = os::ReadAt(fd, buf, sizeof buf, 0);
  if (n <= 0) return "text/plain; charset=utf-8";
  for (int64_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(buf[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

enum class RangeParse { None, Ok, Invalid, NoOverlap };

// Parses a "bytes=" Range header against a file of `size` bytes.
RangeParse parseRanges(std::string_view s, uint64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeParse::None;
  if (!s.starts_with("bytes=")) return RangeParse::Invalid;
  s.remove_prefix(6);
  bool noOverlap = false;
  auto number = [](std::string_view t, uint64_t& v) {
    if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); }))
      return false;
    v = std::strtoull(std::string(t).c_str(), nullptr, 10);
    return true;
  };
  for (bool more = true; more;) {
    size_t comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    more = comma != std::string_view::npos;
    if (more) s.remove_prefix(comma + 1);
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeParse::Invalid;
      std::string_view a = trim(ra.substr(0, dash)), b = trim(ra.substr(dash + 1));
      ByteRange r;
      if (a.empty()) {
        uint64_t n = 0;
        if (!number(b, n)) return RangeParse::Invalid;
        if (n == 0 || size == 0) {
          noOverlap = true;
        } else {
          n = std::min(n, size);
          r.start = size - n;
          r.length = n;
          out.push_back(r);
        }
      } else {
        uint64_t first = 0;
        if (!number(a, first)) return RangeParse::Invalid;
        uint64_t last = UINT64_MAX;
        if (!b.empty() && (!number(b, last) || last < first)) return RangeParse::Invalid;
        if (first >= size) {
          noOverlap = true;
        } else {
          last = std::min(last, size - 1);
          r.start = first;
          r.length = last - first + 1;
          out.push_back(r);
        }
      }
    }
  }
  if (out.empty()) return noOverlap ? RangeParse::NoOverlap : RangeParse::Invalid;
  return RangeParse::Ok;
}

// The most ranges one answer holds after merging; a media element asks
// for one at a time.
constexpr size_t kMaxRanges = 16;

// Sorts `ranges` by start and merges those that overlap or touch.
void coalesceRanges(std::vector<ByteRange>& ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
      auto& m = merged.back();
      m.length = std::max(m.start + m.length, r.start + r.length) - m.start;
    } else {
      merged.push_back(r);
    }
  }
  ranges = std::move(merged);
}

enum class Cond { None, True, False };

// Entity-tag lists against a representation without an entity tag: only
// "*" matches.
Cond matchesAny(std::optional<std::string> h) {
  if (!h) return Cond::None;
  std::string_view v = trim(*h);
  return v == "*" ? Cond::True : Cond::False;
}

// A file descriptor closed when the last holder goes.
struct OpenFile {
  os::Fd fd = os::kNoFd;
  explicit OpenFile(os::Fd f) : fd(f) {}
  ~OpenFile() {
    if (fd >= 0) os::Close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

struct Piece {
  std::string prefix;  // sent before the bytes
  uint64_t start = 0;
  uint64_t length = 0;
};

// Streams the pieces of `file`, then `trailer`; false when the client went
// away or the file ended early (it was truncated while being served).
bool streamPieces(const OpenFile& file, const std::vector<Piece>& pieces, const std::string& trailer,
                  const MediaResponse::ByteSink& sink, const MediaResponse::FileSink& fileSink) {
  for (auto& p : pieces) {
    if (!p.prefix.empty() && !sink(p.prefix.data(), p.prefix.size())) return false;
    if (p.length > 0 && !fileSink(file.fd, p.start, p.length)) return false;
  }
  return trailer.empty() || sink(trailer.data(), trailer.size());
}

// A relative path as a URL path: '/' and the characters a path segment
// may hold unescaped stay as they are.
std::string percentEncodePath(std::string_view p) { return percentEncode(p, "/-._~!$&'()*+,;=:@"); }

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whether `c` separates folders in the paths the system resolves: "/",
// and on Windows "\" too.
bool isFolderSeparator(char c) { return c == '/' || (c == '\\' && os::PlatformName() == "windows"); }

// A resolved Windows path without the "\\?\" that the system puts in
// front of a long one only (and a share's "\\?\UNC\" or "\\" alike): a
// short root and a long file inside it then still share their beginning.
std::string_view withoutLongPrefix(std::string_view p) {
  if (os::PlatformName() != "windows") return p;
  if (p.starts_with("\\\\?\\UNC\\")) return p.substr(8);
  if (p.starts_with("\\\\?\\")) return p.substr(4);
  if (p.starts_with("\\\\")) return p.substr(2);
  return p;
}

// Whether a path is absolute in any of the forms the system reads: "/…",
// and on Windows "C:…" and "\\server\…" too.
bool isAbsolutePath(std::string_view p) {
  if (p.starts_with('/')) return true;
  if (os::PlatformName() != "windows") return false;
  return (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) || p.starts_with('\\');
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string httpDate(std::time_t t) {
  std::tm tm{};
  os::UtcCalendar(t, &tm);
  // The names are English whatever the locale (RFC 9110's IMF-fixdate).
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                     kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The three forms RFC 9110 asks a recipient to read:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime      "Sun Nov  6 08:49:37 1994"
bool parseHTTPDate(std::string_view text, std::time_t& out) {
  std::string_view s = trim(text);
  auto word = [&](std::string_view& w) {
    size_t n = 0;
    while (n < s.size() && std::isalpha(static_cast<unsigned char>(s[n]))) ++n;
    w = s.substr(0, n);
    s.remove_prefix(n);
    return n > 0;
  };
  auto number = [&](int& v, size_t minDigits, size_t maxDigits) {
    size_t n = 0;
    v = 0;
    while (n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    s.remove_prefix(n);
    return n >= minDigits;
  };
  auto lit = [&](char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  };
  auto spaces = [&] {
    size_t n = 0;
    while (n < s.size() && s[n] == ' ') ++n;
    s.remove_prefix(n);
    return n > 0;
  };
  auto dayName = [](std::string_view w) {
    for (int i = 0; i < 7; ++i)
      if (iequals(w, kDays[i]) || iequals(w, kLongDays[i])) return true;
    return false;
  };
  auto month = [](std::string_view w) {
    for (int i = 0; i < 12; ++i)
      if (iequals(w, kMonths[i])) return i;
    return -1;
  };
  auto clock = [&](std::tm& tm) {
    return number(tm.tm_hour, 1, 2) && lit(':') && number(tm.tm_min, 1, 2) && lit(':') && number(tm.tm_sec, 1, 2);
  };
  std::string_view w;
  if (!word(w) || !dayName(w)) return false;
  std::tm tm{};
  std::string_view m;
  if (lit(',')) {
    spaces();
    if (!number(tm.tm_mday, 1, 2)) return false;
    const bool rfc850 = lit('-');
    if (!rfc850 && !spaces()) return false;
    if (!word(m) || (tm.tm_mon = month(m)) < 0) return false;
    if (rfc850 ? !lit('-') : !spaces()) return false;
    int year = 0;
    if (rfc850) {
      if (!number(year, 2, 2)) return false;
      year += year < 69 ? 2000 : 1900;
    } else if (!number(year, 4, 4)) {
      return false;
    }
    tm.tm_year = year - 1900;
    if (!spaces() || !clock(tm) || !spaces()) return false;
    std::string_view zone;
    if (!word(zone) || zone != "GMT") return false;
  } else {
    int year = 0;
    if (!spaces() || !word(m) || (tm.tm_mon = month(m)) < 0 || !spaces() || !number(tm.tm_mday, 1, 2) || !spaces() ||
        !clock(tm) || !spaces() || !number(year, 4, 4))
      return false;
    tm.tm_year = year - 1900;
  }
  if (!s.empty() || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) return false;
  out = os::UtcSeconds(tm);
  return true;
}

std::string OutputURL(std::string_view path) {
  return "/media/export/" + Sha256Hex(desktop::cleanPath(path)) + extensionOf(path);
}

std::string contentTypeFor(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".mp4", "video/mp4"},  {".m4v", "video/mp4"},   {".mov", "video/quicktime"},
      {".webm", "video/webm"}, {".mkv", "video/x-matroska"}, {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"},   {".aac", "audio/aac"},
      {".ass", "text/plain; charset=utf-8"}, {".vtt", "text/vtt; charset=utf-8"},
      {".srt", "application/x-subrip; charset=utf-8"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".png", "image/png"},  {".webp", "image/webp"},
  };
  std::string ext = lowerASCII(extensionOf(path));
  if (ext.empty()) return "";
  if (auto it = table.find(ext); it != table.end()) return it->second;
  auto& sys = systemTypes();
  if (auto it = sys.find(ext); it != sys.end()) return it->second;
  return "";
}

Result<std::string> resolveWithinRoot(const std::string& root, const std::string& target) {
  std::string resolvedRoot, resolved;
  if (os::RealPath(root, &resolvedRoot) != 0) return Fail(fs::osError("realpath", root, errno));
  if (os::RealPath(target, &resolved) != 0) return Fail(fs::osError("realpath", target, errno));
  // Both resolved the same way: one continues the other at a separator.
  const std::string_view r = withoutLongPrefix(resolvedRoot), t = withoutLongPrefix(resolved);
  const bool inside = t == r || (t.size() > r.size() && t.starts_with(r) &&
                                 (isFolderSeparator(t[r.size()]) || (!r.empty() && isFolderSeparator(r.back()))));
  if (!inside) return Fail(ErrPathEscapesRoot);
  return resolved;
}

MediaResponse serveFile(const MediaRequest& req, const std::string& path) {
  os::FileInfo st;
  if (os::Stat(path, &st) != 0 || st.kind != os::Kind::File) return notFound();
  // Non-blocking so that a FIFO put in its place meanwhile cannot hang
  // the open; it is refused by the check that follows.
  os::Fd fd = os::Open(path, os::kRead | os::kNoTerminal | os::kNonBlocking);
  if (fd < 0) {
    log::Warn("media: open failed", {{"path", path}, {"err", fs::osError("open", path, errno)}});
    return notFound();
  }
  auto file = std::make_shared<OpenFile>(fd);
  if (os::StatOf(fd, &st) != 0 || st.kind != os::Kind::File) return notFound();
  const uint64_t size = static_cast<uint64_t>(st.size);
  const std::time_t mtime = static_cast<std::time_t>(st.modifiedSeconds());
  const bool head = req.method == "HEAD";

  std::string type = contentTypeFor(path);
  if (type.empty()) type = sniff(fd);

  MediaResponse r;
  r.headers.emplace_back("Last-Modified", httpDate(mtime));
  r.headers.emplace_back("Accept-Ranges", "bytes");

  // Preconditions, in the standard order.
  Cond ifMatch = matchesAny(header(req, "If-Match"));
  if (ifMatch == Cond::None) {
    std::time_t t;
    if (auto h = header(req, "If-Unmodified-Since"); h && parseHTTPDate(*h, t)) ifMatch = mtime <= t ? Cond::True : Cond::False;
  }
  if (ifMatch == Cond::False) {
    MediaResponse f = textResponse(412, "precondition failed");
    return f;
  }
  Cond noneMatch = matchesAny(header(req, "If-None-Match"));
  bool notModified = noneMatch == Cond::True;
  if (noneMatch == Cond::None) {
    std::time_t t;
    if (auto h = header(req, "If-Modified-Since"); h && parseHTTPDate(*h, t)) notModified = mtime <= t;
  }
  if (notModified) {
    r.status = 304;
    return r;
  }

  std::string rangeHeader = header(req, "Range").value_or("");
  if (!rangeHeader.empty()) {
    if (auto ir = header(req, "If-Range")) {
      std::string_view v = trim(*ir);
      std::time_t t;
      bool keep = !v.starts_with('"') && !v.starts_with("W/") && parseHTTPDate(v, t) && t == mtime;
      if (!keep) rangeHeader.clear();
    }
  }
  std::vector<ByteRange> ranges;
  switch (parseRanges(rangeHeader, size, ranges)) {
    case RangeParse::None:
      break;
    case RangeParse::Invalid:
      r = textResponse(416, "invalid range");
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return r;
    case RangeParse::NoOverlap:
      r = textResponse(416, "invalid range: failed to overlap");
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return r;
    case RangeParse::Ok: {
      // Overlapping and adjacent ranges are merged, in file order, so no
      // byte is sent twice; more distinct ranges than any player asks for
      // are answered with the whole file, which bounds the answer by the
      // file rather than by the header's length.
      coalesceRanges(ranges);
      if (ranges.size() > kMaxRanges) ranges.clear();
      break;
    }
  }

  std::vector<Piece> pieces;
  std::string trailer;
  if (ranges.empty()) {
    r.status = 200;
    r.headers.emplace_back("Content-Type", type);
    pieces.push_back({"", 0, size});
    r.streamLength = size;
  } else if (ranges.size() == 1) {
    r.status = 206;
    r.headers.emplace_back("Content-Type", type);
    const auto& br = ranges[0];
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
    pieces.push_back({"", br.start, br.length});
    r.streamLength = br.length;
  } else {
    r.status = 206;
    const std::string boundary = HexEncode(RandomBytes(16));
    r.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
    uint64_t total = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      const auto& br = ranges[i];
      Piece p;
      p.prefix = fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", i ? "\r\n" : "",
                             boundary, br.start, br.start + br.length - 1, size, type);
      p.start = br.start;
      p.length = br.length;
      total += p.prefix.size() + p.length;
      pieces.push_back(std::move(p));
    }
    trailer = "\r\n--" + boundary + "--\r\n";
    total += trailer.size();
    r.streamLength = total;
  }
  if (head) {
    r.stream = [](const MediaResponse::ByteSink&, const MediaResponse::FileSink&) { return true; };
    return r;
  }
  r.stream = [file, pieces = std::move(pieces), trailer = std::move(trailer)](
                 const MediaResponse::ByteSink& sink, const MediaResponse::FileSink& fileSink) {
    return streamPieces(*file, pieces, trailer, sink, fileSink);
  };
  return r;
}

MediaResponse Handler::Serve(const MediaRequest& req) const {
  if (req.method != "GET" && req.method != "HEAD") return textResponse(405, "method not allowed");
  std::string_view rest = req.path;
  if (rest.starts_with("/media/")) rest.remove_prefix(7);
  if (rest.starts_with("/")) rest.remove_prefix(1);

  if (rest.starts_with("export/")) {
    std::vector<std::string> outs = outputs ? outputs() : std::vector<std::string>{};
    for (auto& o : outs) {
      if (std::string_view(OutputURL(o)).substr(7) != rest) continue;
      os::FileInfo st;
      if (os::LinkStat(o, &st) == 0 && (st.kind == os::Kind::File)) return serveFile(req, o);
      return notFound();
    }
    return notFound();
  }

  const std::string rootDir = root ? root() : std::string();
  if (isBlank(rootDir) || rest.empty()) return notFound();
  auto abs = desktop::MediaPathToAbs(rootDir, rest);
  // A NUL (sent as %00) would cut the name short at the system call and
  // serve another file than the one named.
  if (abs && rest.find('\0') != std::string_view::npos) abs = Fail(ErrPathEscapesRoot);
  if (!abs) {
    log::Warn("media: rejected traversal attempt", {{"path", req.path}});
    return notFound();
  }
  auto resolved = resolveWithinRoot(rootDir, *abs);
  if (!resolved) {
    log::Warn("media: rejected out-of-root path", {{"path", req.path}, {"err", resolved.error()}});
    return notFound();
  }
  return serveFile(req, *resolved);
}

MediaHandler Handler::Route() const {
  Handler h = *this;
  return [h](const MediaRequest& req) { return h.Serve(req); };
}

std::string MediaURL(const RootFunc& root, const OutputsFunc& outputs, std::string_view path) {
  if (outputs) {
    const std::string cleaned = desktop::cleanPath(path);
    for (auto& o : outputs())
      if (desktop::cleanPath(o) == cleaned) return OutputURL(o);
  }
  const std::string rootDir = root ? root() : std::string();
  if (!isBlank(rootDir) && !isBlank(path)) {
    std::string rel = desktop::MediaPath(rootDir, path);
    if (!isAbsolutePath(rel) && !rel.starts_with("..")) return "/media/" + percentEncodePath(rel);
    log::Warn("system: media path outside output dir", {{"path", path}});
  }
  return "";
}

}  // namespace tavrel::bridge
