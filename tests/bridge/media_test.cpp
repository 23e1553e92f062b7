// The media route over real HTTP, on a real clip made by ffmpeg, with real
// links, FIFOs and folders in a temporary output root. On Windows (under
// Wine, which makes no links: CreateSymbolicLinkW succeeds and leaves
// nothing) the cases with links stay Linux-only, and a file another
// program holds open without sharing stands where the FIFO does.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as the helpers' sockets need
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "helpers.hpp"
#include "bridge/media.hpp"
#include "os/files.hpp"
#include "support/support.hpp"

namespace tavrel::bridge {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::rawRequest;
namespace stdfs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// The modification time the server reports, in whole seconds.
std::time_t modifiedSeconds(const std::string& path) {
  os::FileInfo st;
  EXPECT_EQ(os::Stat(path, &st), 0) << path;
  return static_cast<std::time_t>(st.modifiedSeconds());
}

class MediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TempDir("tavrel-media");
    dir_ = new std::string(tmp_->path());
    clip_ = new std::string(*dir_ + "/clip.mp4");
    process::Command cmd{{TAVREL_TEST_FFMPEG, "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "2", "-c:v",
                          "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", *clip_},
                         ""};
    std::string out;
    const process::Exit ex = process::RunCollect(Context::Background(), cmd, &out);
    ASSERT_TRUE(ex.ok()) << ex.stderrTail << (ex.startErr ? ex.startErr->message() : "");
  }
  static void TearDownTestSuite() {
    delete tmp_;
    delete dir_;
    delete clip_;
  }

  void SetUp() override {
    base_ = *dir_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = base_ + "/out";
    stdfs::create_directories(root_ + "/rendered");
    stdfs::create_directories(base_ + "/elsewhere");
    stdfs::copy_file(*clip_, root_ + "/rendered/clip_001.mp4");
    clipBytes_ = slurp(*clip_);
    {
      std::lock_guard lk(mu_);
      rootValue_ = root_;
      outputsValue_ = {root_ + "/rendered/clip_001.mp4"};
    }
    Handler h;
    h.root = [this] {
      std::lock_guard lk(mu_);
      return rootValue_;
    };
    h.outputs = [this] {
      std::lock_guard lk(mu_);
      return outputsValue_;
    };
    handler_ = h;
    ServerOptions o;
    o.media = h.Route();
    auto s = Server::Start(std::move(o), {});
    ASSERT_TRUE(s);
    server_ = std::move(*s);
  }
  void TearDown() override {
    server_.reset();
    stdfs::remove_all(base_);
  }

  testing::RawResponse req(const std::string& method, const std::string& path, const std::string& extra = "") {
    return rawRequest(server_->Port(), method + " " + path + " HTTP/1.1\r\nHost: " + server_->Address() + ":" +
                                           std::to_string(server_->Port()) + "\r\nX-Tavrel-Token: " +
                                           server_->Token() + "\r\n" + extra + "Connection: close\r\n\r\n");
  }
  testing::RawResponse get(const std::string& path, const std::string& extra = "") { return req("GET", path, extra); }

  void setOutputs(std::vector<std::string> o) {
    std::lock_guard lk(mu_);
    outputsValue_ = std::move(o);
  }
  void setRoot(std::string r) {
    std::lock_guard lk(mu_);
    rootValue_ = std::move(r);
  }

  static testsupport::TempDir* tmp_;
  static std::string* dir_;
  static std::string* clip_;
  std::string base_, root_, clipBytes_;
  std::mutex mu_;
  std::string rootValue_;
  std::vector<std::string> outputsValue_;
  Handler handler_;
  LogCapture logs_;
  std::unique_ptr<Server> server_;
};
testsupport::TempDir* MediaTest::tmp_ = nullptr;
std::string* MediaTest::dir_ = nullptr;
std::string* MediaTest::clip_ = nullptr;

TEST_F(MediaTest, WholeFileWithTypeAndLastModified) {
  auto r = get("/media/rendered/clip_001.mp4");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(clipBytes_.size()));
  EXPECT_TRUE(r.body == clipBytes_);
  EXPECT_EQ(r.header("Last-Modified"), httpDate(modifiedSeconds(root_ + "/rendered/clip_001.mp4")));

  auto head = req("HEAD", "/media/rendered/clip_001.mp4");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(clipBytes_.size()));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(MediaTest, SecondHalfRangeAnswers206WithExactlyThoseBytes) {
  const size_t n = clipBytes_.size(), half = n / 2;
  auto r = get("/media/rendered/clip_001.mp4", "Range: bytes=" + std::to_string(half) + "-\r\n");
  ASSERT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range"), fmt::format("bytes {}-{}/{}", half, n - 1, n));
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_TRUE(r.body == clipBytes_.substr(half)) << r.body.size();

  struct Case {
    std::string range;
    size_t start, length;
  };
  const std::vector<Case> cases = {
      {"bytes=0-0", 0, 1},
      {"bytes=10-19", 10, 10},
      {"bytes=-100", n - 100, 100},
      {"bytes=" + std::to_string(n - 5) + "-" + std::to_string(n + 1000), n - 5, 5},
      {"bytes=-" + std::to_string(n * 2), 0, n},
  };
  for (auto& c : cases) {
    auto p = get("/media/rendered/clip_001.mp4", "Range: " + c.range + "\r\n");
    EXPECT_EQ(p.status, 206) << c.range;
    EXPECT_TRUE(p.body == clipBytes_.substr(c.start, c.length)) << c.range;
    EXPECT_EQ(p.header("Content-Range"), fmt::format("bytes {}-{}/{}", c.start, c.start + c.length - 1, n)) << c.range;
  }
}

TEST_F(MediaTest, UnsatisfiableRangeAnswers416) {
  const size_t n = clipBytes_.size();
  for (std::string range : {"bytes=" + std::to_string(n) + "-", "bytes=" + std::to_string(n + 10) + "-" + std::to_string(n + 20), std::string("bytes=-0")}) {
    auto r = get("/media/rendered/clip_001.mp4", "Range: " + range + "\r\n");
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.header("Content-Range"), "bytes */" + std::to_string(n)) << range;
  }
}

TEST_F(MediaTest, MultipleRangesAnswerMultipartByteranges) {
  const size_t n = clipBytes_.size();
  auto r = get("/media/rendered/clip_001.mp4", "Range: bytes=0-99, 1000-1499, -50\r\n");
  ASSERT_EQ(r.status, 206);
  std::string ct = r.header("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  struct Want {
    size_t start, length;
  };
  std::vector<Want> wants = {{0, 100}, {1000, 500}, {n - 50, 50}};
  size_t pos = 0;
  for (size_t i = 0; i < wants.size(); ++i) {
    std::string delim = (i ? "\r\n--" : "--") + boundary + "\r\n";
    ASSERT_EQ(r.body.compare(pos, delim.size(), delim), 0) << "part " << i;
    pos += delim.size();
    size_t headEnd = r.body.find("\r\n\r\n", pos);
    ASSERT_NE(headEnd, std::string::npos);
    std::string head = r.body.substr(pos, headEnd - pos);
    EXPECT_NE(head.find(fmt::format("Content-Range: bytes {}-{}/{}", wants[i].start, wants[i].start + wants[i].length - 1, n)),
              std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: video/mp4"), std::string::npos) << head;
    pos = headEnd + 4;
    EXPECT_TRUE(r.body.compare(pos, wants[i].length, clipBytes_, wants[i].start, wants[i].length) == 0) << "part " << i;
    pos += wants[i].length;
  }
  EXPECT_EQ(r.body.substr(pos), "\r\n--" + boundary + "--\r\n");
}

// Overlapping or touching ranges are merged, so no byte goes out twice;
// more than 16 distinct ranges get the whole file, never an answer many
// times the file's size.
TEST_F(MediaTest, OverlappingRangesAreMergedAndTheirNumberCapped) {
  const size_t n = clipBytes_.size();
  ASSERT_GT(n, 4000u);
  std::string same = "bytes=0-0";
  for (int i = 1; i < 5000; ++i) same += ",0-0";
  std::string sixteen = "bytes=", seventeen;
  for (int i = 0; i < 16; ++i) sixteen += (i ? "," : "") + fmt::format("{}-{}", i * 200, i * 200 + 9);
  seventeen = sixteen + ",3400-3409";
  struct Case {
    const char* what;
    std::string range;
    int status;
    std::string contentRange;  // a single range: its Content-Range
    size_t parts;              // several: how many
  };
  const Case cases[] = {
      {"one byte 5000 times", same, 206, fmt::format("bytes 0-0/{}", n), 0},
      {"overlapping, out of order", "bytes=500-999,0-99,50-599", 206, fmt::format("bytes 0-999/{}", n), 0},
      {"adjacent", "bytes=0-9,10-19,20-29", 206, fmt::format("bytes 0-29/{}", n), 0},
      {"sixteen apart", sixteen, 206, "", 16},
      {"seventeen apart", seventeen, 200, "", 0},
  };
  for (auto& c : cases) {
    auto r = get("/media/rendered/clip_001.mp4", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(r.body, clipBytes_) << c.what;
    }
    if (!c.contentRange.empty()) {
      EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.what;
    }
    if (c.parts) {
      size_t parts = 0;
      for (size_t at = r.body.find("Content-Range: "); at != std::string::npos; at = r.body.find("Content-Range: ", at + 1))
        ++parts;
      EXPECT_EQ(parts, c.parts) << c.what;
      EXPECT_LT(r.body.size(), 16u * 10 + 16u * 200) << c.what;
    }
  }
}

TEST_F(MediaTest, ConditionalRequests) {
  const std::time_t mtime = modifiedSeconds(root_ + "/rendered/clip_001.mp4");
  const std::string lm = httpDate(mtime);
  const std::string earlier = httpDate(mtime - 3600);
  struct Case {
    std::string name, headers;
    int status;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"same date", "If-Modified-Since: " + lm + "\r\n", 304, false},
      {"later date", "If-Modified-Since: " + httpDate(mtime + 60) + "\r\n", 304, false},
      {"earlier date", "If-Modified-Since: " + earlier + "\r\n", 200, true},
      {"garbage date", "If-Modified-Since: yesterday\r\n", 200, true},
      {"none-match star", "If-None-Match: *\r\n", 304, false},
      {"none-match tag wins over date", "If-None-Match: \"abc\"\r\nIf-Modified-Since: " + lm + "\r\n", 200, true},
      {"unmodified since earlier", "If-Unmodified-Since: " + earlier + "\r\n", 412, false},
      {"unmodified since now", "If-Unmodified-Since: " + lm + "\r\n", 200, true},
      {"if-match tag", "If-Match: \"abc\"\r\n", 412, false},
      {"if-range stale date", "Range: bytes=0-9\r\nIf-Range: " + earlier + "\r\n", 200, true},
      {"if-range tag", "Range: bytes=0-9\r\nIf-Range: \"abc\"\r\n", 200, true},
      {"if-range same date", "Range: bytes=0-9\r\nIf-Range: " + lm + "\r\n", 206, false},
  };
  for (auto& c : cases) {
    auto r = get("/media/rendered/clip_001.mp4", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.whole) {
      EXPECT_TRUE(r.body == clipBytes_) << c.name;
    }
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty()) << c.name;
      EXPECT_EQ(r.header("Last-Modified"), lm) << c.name;
    }
  }
  std::time_t t = 0;
  ASSERT_TRUE(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT", t));
  EXPECT_EQ(t, 784111777);
  ASSERT_TRUE(parseHTTPDate("Sun Nov  6 08:49:37 1994", t));
  EXPECT_EQ(t, 784111777);
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The three forms, case-insensitive names, two-digit years either side
  // of 1969; anything else is no date (the condition is then ignored).
  const std::vector<std::pair<std::string, std::time_t>> dates = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"  sun, 06 NOV 1994 08:49:37 GMT ", 784111777},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Thu Jan  1 00:00:01 1970", 1},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", -1},
      {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"06 Nov 1994 08:49:37 GMT", -1},
      {"", -1},
  };
  for (const auto& [text, want] : dates) {
    std::time_t got = 12345;
    EXPECT_EQ(parseHTTPDate(text, got), want >= 0) << text;
    if (want >= 0) {
      EXPECT_EQ(got, want) << text;
    }
  }
}

TEST_F(MediaTest, PathsOutOfTheRootAnswer404WithTheirWarnings) {
  spit(base_ + "/elsewhere/secret.mp4", "secret");
  stdfs::create_directories(root_ + "/folder.mp4");
  struct Case {
    std::string path;
    std::string warning;  // "" for none
  };
  std::vector<Case> cases = {
#ifdef _WIN32
      // Opened elsewhere without sharing: it cannot be opened, and the
      // answer comes at once.
      {"/media/held.mp4", "media: open failed"},
      // Names Windows reads otherwise than they are written: trailing
      // dots and spaces dropped, device names in any folder.
      {"/media/..%20/elsewhere/secret.mp4", ""},
      {"/media/.../elsewhere/secret.mp4", ""},
      {"/media/rendered/..%2e/..%2e/elsewhere/secret.mp4", ""},
      {"/media/NUL", ""},
      {"/media/rendered/con.mp4", ""},
      {"/media/rendered/clip_001.mp4:secret", ""},
#else
      {"/media/escape.mp4", "media: rejected out-of-root path"},
      {"/media/linkdir/secret.mp4", "media: rejected out-of-root path"},
      {"/media/pipe.mp4", ""},
#endif
      {"/media/../elsewhere/secret.mp4", "media: rejected traversal attempt"},
      {"/media/rendered/%2e%2e/%2e%2e/elsewhere/secret.mp4", "media: rejected traversal attempt"},
      {"/media/rendered%5c..%5c..%5celsewhere%5csecret.mp4", "media: rejected traversal attempt"},
      {"/media/C:/elsewhere/secret.mp4", "media: rejected traversal attempt"},
      {"/media/c:%5cwindows", "media: rejected traversal attempt"},
      {"/media/missing.mp4", "media: rejected out-of-root path"},
      {"/media/rendered/clip_001.mp4%00.txt", "media: rejected traversal attempt"},
      {"/media/folder.mp4", ""},
      {"/media/", ""},
      {"/media/export/" + std::string(64, '0') + ".mp4", ""},
  };
#ifdef _WIN32
  spit(root_ + "/held.mp4", "secret");
  const std::filesystem::path held = std::filesystem::path(root_ + "/held.mp4");
  HANDLE holder = ::CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  struct Release {
    HANDLE h;
    ~Release() { ::CloseHandle(h); }
  } release{holder};
#else
  ASSERT_EQ(::symlink((base_ + "/elsewhere/secret.mp4").c_str(), (root_ + "/escape.mp4").c_str()), 0);
  ASSERT_EQ(::symlink((base_ + "/elsewhere").c_str(), (root_ + "/linkdir").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/pipe.mp4").c_str(), 0600), 0);
#endif
  for (auto& c : cases) {
    size_t before = logs_.lines().size();
    auto r = get(c.path);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
    EXPECT_EQ(r.body, "404 page not found") << c.path;
    if (!c.warning.empty()) {
      auto lines = logs_.lines();
      bool found = false;
      for (size_t i = before; i < lines.size(); ++i)
        if (lines[i].find(c.warning) != std::string::npos && lines[i].find("level=WARN") != std::string::npos) found = true;
      EXPECT_TRUE(found) << c.path << " should log " << c.warning;
    }
  }
}

TEST_F(MediaTest, OnlyGetAndHeadAreServed) {
  for (std::string m : {"POST", "PUT", "DELETE", "PATCH"}) {
    auto r = rawRequest(server_->Port(), m + " /media/rendered/clip_001.mp4 HTTP/1.1\r\nHost: " + server_->Address() + ":" +
                                             std::to_string(server_->Port()) + "\r\nX-Tavrel-Token: " +
                                             server_->Token() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.body, "method not allowed") << m;
  }
}

TEST_F(MediaTest, ExportURLsServeClipOutputsWhereverTheyLie) {
  const std::string outside = base_ + "/elsewhere/Final Cut.MP4";
  stdfs::copy_file(*clip_, outside);
  const std::string inside = root_ + "/rendered/clip_001.mp4";
  setOutputs({inside, outside});

#ifdef _WIN32
  // The clean form has Windows separators; either spelling names one URL.
  EXPECT_EQ(OutputURL("C:/srv/out/rendered/clip_001.MP4"),
            "/media/export/" + Sha256Hex("C:\\srv\\out\\rendered\\clip_001.MP4") + ".MP4");
  EXPECT_EQ(OutputURL("C:/srv/out/./rendered//clip_001.MP4"), OutputURL("C:\\srv\\out\\rendered\\clip_001.MP4"));
  EXPECT_EQ(OutputURL("C:/srv/out.d/noext"), "/media/export/" + Sha256Hex("C:\\srv\\out.d\\noext"));
#else
  EXPECT_EQ(OutputURL("/srv/out/rendered/clip_001.MP4"),
            "/media/export/6cf011dd88fa13a1df4e6c0c8eeb1ef912a3d024c2384918668c76f4c66c8b85.MP4");
  EXPECT_EQ(OutputURL("/srv/out/./rendered//clip_001.MP4"), OutputURL("/srv/out/rendered/clip_001.MP4"));
  EXPECT_EQ(OutputURL("/srv/out.d/noext"), "/media/export/" + Sha256Hex("/srv/out.d/noext"));
#endif

  auto r = get(OutputURL(outside));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_TRUE(r.body == clipBytes_);
  // The file outside the root is reachable through its export URL only.
  EXPECT_EQ(get("/media/../elsewhere/Final%20Cut.MP4").status, 404);

  // Re-rendered to another path: the old URL is gone.
  const std::string oldURL = OutputURL(inside);
  EXPECT_EQ(get(oldURL).status, 200);
  stdfs::copy_file(*clip_, root_ + "/rendered/clip_001_v2.mp4");
  setOutputs({root_ + "/rendered/clip_001_v2.mp4", outside});
  EXPECT_EQ(get(oldURL).status, 404);
  EXPECT_EQ(get(OutputURL(root_ + "/rendered/clip_001_v2.mp4")).status, 200);

  // An output that became a link or vanished is not served.
#ifndef _WIN32
  const std::string linked = root_ + "/rendered/linked.mp4";
  ASSERT_EQ(::symlink(inside.c_str(), linked.c_str()), 0);
  setOutputs({linked, root_ + "/rendered/gone.mp4"});
  EXPECT_EQ(get(OutputURL(linked)).status, 404);
#endif
  // Or that became a folder.
  stdfs::create_directories(root_ + "/rendered/folder.mp4");
  setOutputs({root_ + "/rendered/folder.mp4", root_ + "/rendered/gone.mp4"});
  EXPECT_EQ(get(OutputURL(root_ + "/rendered/folder.mp4")).status, 404);
  EXPECT_EQ(get(OutputURL(root_ + "/rendered/gone.mp4")).status, 404);

  // No project open: nothing at all.
  setRoot("");
  setOutputs({});
  EXPECT_EQ(get("/media/rendered/clip_001.mp4").status, 404);
}

TEST_F(MediaTest, MediaURLOfOutputsRootFilesAndStrangers) {
  const std::string inside = root_ + "/rendered/clip_001.mp4";
  spit(root_ + "/rendered/50% off #1.png", "\x89PNG");
  struct Case {
    std::string path, want;
    bool warns;
  };
  const std::vector<Case> cases = {
      {inside, OutputURL(inside), false},
      {root_ + "/rendered/../rendered/clip_001.mp4", OutputURL(inside), false},
      {root_ + "/rendered/banner.png", "/media/rendered/banner.png", false},
      {root_ + "/rendered/50% off #1.png", "/media/rendered/50%25%20off%20%231.png", false},
      {base_ + "/elsewhere/x.mp4", "", true},
      {"   ", "", false},
  };
  for (auto& c : cases) {
    size_t before = logs_.lines().size();
    EXPECT_EQ(MediaURL(handler_.root, handler_.outputs, c.path), c.want) << c.path;
    auto lines = logs_.lines();
    bool warned = false;
    for (size_t i = before; i < lines.size(); ++i)
      if (lines[i].find("system: media path outside output dir") != std::string::npos) warned = true;
    EXPECT_EQ(warned, c.warns) << c.path;
  }
  // The encoded URL leads back to the file.
  auto r = get("/media/rendered/50%25%20off%20%231.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/png");

  // No project, no clips: empty without a warning.
  size_t before = logs_.lines().size();
  EXPECT_EQ(MediaURL([] { return std::string(); }, [] { return std::vector<std::string>{}; }, inside), "");
  EXPECT_EQ(logs_.lines().size(), before);
  EXPECT_EQ(MediaURL(nullptr, nullptr, inside), "");
}

TEST(MediaTypes, TableThenSystemTypes) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"a.mp4", "video/mp4"},   {"a.M4V", "video/mp4"},       {"a.mov", "video/quicktime"},
      {"a.webm", "video/webm"}, {"a.mkv", "video/x-matroska"}, {"a.wav", "audio/wav"},
      {"a.mp3", "audio/mpeg"},  {"a.m4a", "audio/mp4"},       {"a.aac", "audio/aac"},
      {"a.ass", "text/plain; charset=utf-8"}, {"a.vtt", "text/vtt; charset=utf-8"},
      {"a.SRT", "application/x-subrip; charset=utf-8"}, {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"},
      {"a.png", "image/png"},   {"a.webp", "image/webp"},     {"noext", ""},
      {"dir.mp4/noext", ""},
  };
  for (auto& c : cases) EXPECT_EQ(contentTypeFor(c.path), c.want) << c.path;
  if (fs::exists("/etc/mime.types")) {
    EXPECT_EQ(contentTypeFor("x.pdf"), "application/pdf");
  }
}

TEST(ResolveWithinRoot, LinksAreResolvedOnBothSides) {
  testsupport::TempDir tmp("tavrel-resolve");
  const std::string d = tmp.path();
  stdfs::create_directories(d + "/real/sub");
  spit(d + "/real/sub/f.mp4", "x");
  spit(d + "/realer", "y");
#ifdef _WIN32
  // No links under Wine: the root as it is, its files in the system's
  // own form of the path.
  const std::string root = d + "/real";
  auto ok = resolveWithinRoot(root, d + "/real/sub/f.mp4");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(stdfs::equivalent(stdfs::path(*ok), stdfs::path(d + "/real/sub/f.mp4"))) << *ok;
  auto dotted = resolveWithinRoot(root, d + "/real/sub/../sub/f.mp4");
  ASSERT_TRUE(dotted) << dotted.error().message();
  EXPECT_EQ(*dotted, *ok);
#else
  ASSERT_EQ(::symlink((d + "/real").c_str(), (d + "/rootlink").c_str()), 0);
  // The root given through a link still contains its files.
  auto ok = resolveWithinRoot(d + "/rootlink", d + "/rootlink/sub/f.mp4");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, d + "/real/sub/f.mp4");
#endif
  EXPECT_TRUE(resolveWithinRoot(d + "/real", d + "/real"));
  // A sibling whose name starts with the root's is outside.
  auto sib = resolveWithinRoot(d + "/real", d + "/realer");
  ASSERT_FALSE(sib);
  EXPECT_TRUE(errors::Is(sib.error(), ErrPathEscapesRoot));
  auto missing = resolveWithinRoot(d + "/real", d + "/real/none.mp4");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(errors::Is(missing.error(), ErrPathEscapesRoot));
  // A file deep inside a root of a short path: longer than Windows' 260
  // characters, its resolved form may be spelt otherwise than the root's.
  std::string deep = d + "/real";
  for (int i = 0; i < 6; ++i) deep += "/" + std::string(48, static_cast<char>('a' + i));
  ASSERT_TRUE(fs::mkdirAll(deep)) << deep;
  const os::Fd fd = os::Open(deep + "/clip.mp4", os::kWrite | os::kCreate | os::kTruncate);
  ASSERT_GE(fd, 0) << deep;
  os::Close(fd);
  auto inDeep = resolveWithinRoot(d + "/real", deep + "/clip.mp4");
  EXPECT_TRUE(inDeep) << inDeep.error().message();
}

}  // namespace
}  // namespace tavrel::bridge
