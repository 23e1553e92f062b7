// Real faults, from the part that meets them, to the one line a person
// reads: ffmpeg on an empty file, on a picture and on a silent video, a
// render onto a full disk, a sign-in to a peer that never answers, a peer
// whose certificate comes from a CA nobody trusts, and a reveal on a
// machine without a file manager. Each error keeps the part's own words
// behind the line (the details).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "base/fs.hpp"
#include "base/hint.hpp"
#include "base/process.hpp"
#include "media/fixture.hpp"
#include "media/media.hpp"
#include "speech/client.hpp"
#include "speech/rawpeer.hpp"
#include "support/support.hpp"
#include "desktop/desktop.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using media::testing::TempDir;

// A loopback listener that takes connections and never reads or answers.
using StallingPeer = speech::testing::LoopbackListener;

// A tmpfs of `bytes` at `dir` while it lives (root only).
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, size_t bytes) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Environment variables set (or, with nullopt, removed) until destruction.
class Env {
 public:
  void set(const std::string& k, std::optional<std::string> v) {
    const char* old = std::getenv(k.c_str());
    saved_.emplace(k, old ? std::optional<std::string>(old) : std::nullopt);
    v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }
  ~Env() {
    for (const auto& [k, v] : saved_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs a command as the window's reveal does: a failed exit is its error.
Result<void> runReal(const std::vector<std::string>& args) {
  std::string out;
  process::Exit ex = process::RunCollect(Context::Background(), {args, ""}, &out);
  if (ex.startErr) return Fail(*ex.startErr);
  if (ex.waitErr) return Fail(*ex.waitErr);
  return {};
}

// The error of `r`, or success.
template <class T>
Result<void> outcome(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

Result<void> signIn(const std::string& origin, speech::HTTPSettings http, const Context& ctx) {
  auto client = speech::Client::New(origin, http, true, nullptr);
  if (!client) return Fail(client.error());
  auto info = (*client)->sessions().Login(ctx, "ann", "secret");
  if (!info) return Fail(info.error());
  return {};
}

TEST(Words, RealFaultsGiveOneLineAndKeepTheirDetails) {
  TempDir dir;
  const media::MP4 mp4 = media::NewForPaths("ffmpeg", "ffprobe");
  const std::string empty = dir.file("empty.mp4");
  media::testing::writeFile(empty, "");
  const std::string picture = media::testing::makePNG(dir, "still.png", 64, 64, "red");
  const std::string silent = media::testing::makeSource(dir, "silent.mp4", 1, 64, 64, false);
  const std::string spoken = media::testing::makeSource(dir, "spoken.mp4", 2, 320, 240, true);

  const std::string diskDir = dir.file("disk");
  ASSERT_TRUE(fs::mkdirAll(diskDir));
  // An 8 KiB disk: the render's first packets fit, its trailer does not.
  SmallDisk disk(diskDir, 8 << 10);

  const auto& certs = testsupport::SharedTestCerts();
  TempDir otherCA;
  const auto stranger = testsupport::MakeTestCerts(otherCA.path());
  testsupport::TestServer tls(&certs);
  tls.server().Post(".*", [](const httplib::Request&, httplib::Response& r) { r.set_content("{}", "application/json"); });
  tls.Start();
  StallingPeer stalling;

  struct Case {
    std::string name;
    std::function<Result<void>()> fault;
    const hint::Kind* kind;
    std::string details;  // the part's own words, kept in the message
    bool skip = false;
  };
  const std::vector<Case> cases = {
      {"a 0-byte file", [&] { return outcome(mp4.Probe(Context::Background(), empty)); },
       &hint::EmptyFile, "ffmpeg probe failed (exit 1)"},
      {"a 0-byte file at extraction",
       [&] { return mp4.ExtractAudio(Context::Background(), empty, dir.file("a.wav")); }, &hint::EmptyFile,
       "ffmpeg extract-audio failed (exit 1)"},
      {"a still image", [&] { return mp4.ExtractAudio(Context::Background(), picture, dir.file("b.wav")); },
       &hint::NoAudio, "Output file #0 does not contain any stream"},
      {"a video without sound", [&] { return mp4.ExtractAudio(Context::Background(), silent, dir.file("c.wav")); },
       &hint::NoAudio, "does not contain any stream"},
      {"a disk that fills during the render",
       [&]() -> Result<void> {
         media::CutRenderSpec spec;
         spec.VideoPath = spoken;
         spec.OutPath = diskDir + "/clip_000.mp4";
         spec.StartMs = 0;
         spec.EndMs = 2000;
         spec.Aspect = {9, 16};
         return outcome(mp4.CutAndRender(Context::Background(), spec, nullptr));
       },
       &hint::DiskFull, "No space left on device", !disk.mounted()},
      {"a sign-in the service never answers (the sign-in's deadline)",
       [&] {
         auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 700ms);
         auto r = signIn(stalling.origin(), {}, ctx);
         cancel();
         return r;
       },
       &hint::ServiceTimeout, "context deadline exceeded"},
      {"a sign-in the service never answers (the exchange's time-out)",
       [&] {
         speech::HTTPSettings http;
         http.timeout = 700ms;
         return signIn(stalling.origin(), http, Context::Background());
       },
       &hint::ServiceTimeout, "Server unavailable"},
      {"a certificate from a CA nobody trusts",
       [&] {
         speech::HTTPSettings http;
         http.caFile = stranger.caFile;
         return signIn(tls.origin(), http, Context::Background());
       },
       &hint::BadCertificate, "Server unavailable"},
      {"reveal without a file manager",
       [&] {
         Env env;
         for (const char* k : {"DISPLAY", "WAYLAND_DISPLAY", "BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                               "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
           env.set(k, std::nullopt);
         env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus"));
         env.set("HOME", dir.path());
         return desktop::Reveal(spoken, runReal);
       },
       &hint::NoFileManager, "exit status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.skip) {
      std::fprintf(stderr, "[ note ] %s: not run (no tmpfs mount without root)\n", c.name.c_str());
      continue;
    }
    auto r = c.fault();
    if (r) {
      ADD_FAILURE() << "no failure";
      continue;
    }
    const std::string msg = r.error().message();
    const hint::Kind* got = hint::Find(msg);
    if (!got) {
      ADD_FAILURE() << "no kind: " << msg;
      continue;
    }
    EXPECT_EQ(got->id, c.kind->id) << msg;
    EXPECT_THAT(msg, HasSubstr(c.details));
    // The line is one line, and the message still leads with the phrase
    // where a caller wraps it further.
    EXPECT_EQ(got->line.find('\n'), std::string_view::npos);
    EXPECT_EQ(hint::Find("store: rendering: " + msg), got);
  }
}

// What no kind names stays as it was: the page and the command line show
// the part's own text (or its first line), never a wrong line.
TEST(Words, OtherFailuresNameNoKind) {
  TempDir dir;
  const media::MP4 mp4 = media::NewForPaths("ffmpeg", "ffprobe");
  const std::string junk = dir.file("junk.mp4");
  media::testing::writeFile(junk, std::string(4096, 'x'));
  auto probed = mp4.Probe(Context::Background(), junk);
  ASSERT_FALSE(probed);
  EXPECT_EQ(hint::Find(probed.error().message()), nullptr) << probed.error().message();
  EXPECT_EQ(hint::Find("Server unavailable"), nullptr);
  EXPECT_EQ(hint::Find("context deadline exceeded"), nullptr);
  // A phrase inside a file name is not a phrase.
  EXPECT_EQ(hint::Find("store: source video not found: /v/media: the disk is full.mp4"), nullptr);
}

}  // namespace
}  // namespace tavrel
