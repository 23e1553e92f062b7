// The media route: whatever the method, path and headers, nothing outside
// the output folder is ever served (not through "..", absolute paths,
// encoded separators or a link), and a served body is the file's bytes (or
// a part of them) with the length announced.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/log.hpp"
#include "fuzz/driver.hpp"
#include "bridge/media.hpp"

using namespace tavrel;

namespace {

// Holds no capital letters, so the search for "SECRET" in FuzzOne cannot match this content.
const std::string kClip = "0123456789abcdefghijklmnopqrstuvwxyz-clip-bytes";

struct Tree {
  std::string base, root;
  Tree() {
    base = "/tmp/tavrel-fuzz-media-" + std::to_string(::getpid());
    root = base + "/out";
    std::filesystem::create_directories(root + "/sub");
    write(root + "/clip.mp4", kClip);
    write(root + "/sub/a.txt", kClip);
    write(base + "/secret.txt", "SECRET-OUTSIDE");
    std::error_code ec;
    std::filesystem::create_symlink(base + "/secret.txt", root + "/link.txt", ec);
  }
  // The engine runs many processes one after another: each leaves no tree.
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  static void write(const std::string& p, const std::string& s) {
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
  }
};

}  // namespace

void FuzzOne(std::string_view data) {
  static const Tree tree;
  static const bool quiet = [] {
    log::SetOutput([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  // Line 1: method; line 2: path; then "name: value" header lines.
  bridge::MediaRequest req;
  size_t at = 0, line = 0;
  while (at <= data.size() && line < 24) {
    size_t nl = data.find('\n', at);
    if (nl == std::string_view::npos) nl = data.size();
    const std::string text(data.substr(at, nl - at));
    if (line == 0) req.method = text;
    else if (line == 1) req.path = text;
    else if (size_t colon = text.find(':'); colon != std::string::npos)
      req.headers.emplace(text.substr(0, colon), text.substr(colon + 1 + (colon + 1 < text.size() && text[colon + 1] == ' ')));
    at = nl + 1;
    ++line;
  }
  bridge::Handler h{[] { return tree.root; }, [] { return std::vector<std::string>{tree.root + "/clip.mp4"}; }};
  bridge::MediaResponse res = h.Serve(req);
  std::string body = res.body;
  if (res.stream) {
    body.clear();
    res.stream(
        [&](const char* p, size_t n) {
          body.append(p, n);
          return true;
        },
        [&](int fd, uint64_t offset, uint64_t n) {
          std::string piece(n, '\0');
          const ssize_t got = ::pread(fd, piece.data(), n, static_cast<off_t>(offset));
          if (got < 0) return false;
          body.append(piece.data(), static_cast<size_t>(got));
          return static_cast<uint64_t>(got) == n;
        });
    // A HEAD answer announces the length and sends no body.
    if (req.method != "HEAD")
      FuzzCheck(body.size() == res.streamLength, "streamed " + std::to_string(body.size()) + " bytes, announced " +
                                                   std::to_string(res.streamLength));
  }
  FuzzCheck(body.find("SECRET") == std::string::npos, "a file outside the output folder was served: " + req.path);
  if (res.status == 200 && req.method == "GET") FuzzCheck(body == kClip, "200 with a body that is not the file");
  if (res.status == 206 && req.method == "GET") {
    bool multipart = false;
    for (const auto& [k, v] : res.headers)
      if (k == "Content-Type" && v.rfind("multipart/", 0) == 0) multipart = true;
    if (!multipart) FuzzCheck(kClip.find(body) != std::string::npos, "206 body is not a part of the file");
  }
}

const std::vector<std::string>& FuzzDictionary() {
  static const std::vector<std::string> d = {"GET\n", "HEAD\n", "/media/", "clip.mp4", "sub/a.txt", "link.txt", "../",
                                             "..", "/media/export/", "%2e", "%2f", "//", "\nRange: bytes=",
                                             "0-5", ",", "-3", "\nIf-Range: ", "\nIf-None-Match: *",
                                             "\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", "\nIf-Match: ",
                                             "/etc/passwd", "\\"};
  return d;
}
