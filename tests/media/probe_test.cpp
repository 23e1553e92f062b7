#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/fs.hpp"
#include "fixture.hpp"
#include "media/internal.hpp"

namespace tavrel::media {
namespace {

using testing::RecordingRunner;
using testing::TempDir;

// Both arguments are pasted in as raw JSON. A duration must therefore bring its own quotes, as in
// "12.3456" with the quotes included, and streams is a comma-separated run of objects without
// brackets; an empty string gives an empty array.
std::string probeDoc(const std::string& duration, const std::string& streams) {
  return R"({"format":{"filename":"x.mp4","duration":)" + duration + R"(},"streams":[)" + streams + "]}";
}

TEST(ParseProbe, DurationAndStreams) {
  struct Case {
    std::string name;
    std::string json;
    model::MediaInfo want;
  };
  std::vector<Case> cases = {
      {"rounds to nearest ms", probeDoc(R"("12.3456")", ""), {12346, 0, 0, 0, false}},
      {"trims and rounds half up", probeDoc(R"(" 7.0005 ")", ""), {7001, 0, 0, 0, false}},
      {"half a millisecond", probeDoc(R"("0.0005")", ""), {1, 0, 0, 0, false}},
      {"N/A duration still reads streams",
       probeDoc(R"("N/A")", R"({"codec_type":"video","width":640,"height":360,"avg_frame_rate":"25/1"})"),
       {0, 640, 360, 25, false}},
      {"first video with a width wins",
       probeDoc(R"("1.5")", R"({"codec_type":"audio"},{"codec_type":"video","width":0,"height":0},)"
                            R"({"codec_type":"video","width":1920,"height":1080,"avg_frame_rate":"0/0","r_frame_rate":"30/1"})"),
       {1500, 1920, 1080, 30, true}},
      {"later video ignored",
       probeDoc(R"("2")", R"({"codec_type":"video","width":1280,"height":720,"avg_frame_rate":"24"},)"
                          R"({"codec_type":"video","width":640,"height":360,"avg_frame_rate":"25/1"},{"codec_type":"data"})"),
       {2000, 1280, 720, 24, false}},
      {"codec type compared exactly", probeDoc(R"("1")", R"({"codec_type":"Audio"},{"codec_type":"subtitle"})"),
       {1000, 0, 0, 0, false}},
      {"missing members", "{}", {}},
      // No moving picture to cut clips from: cover art, a still-image
      // stream, an image file read by an image demuxer.
      {"cover art is no picture",
       probeDoc(R"("3.03")", R"({"codec_type":"audio"},{"codec_type":"video","width":600,"height":600,)"
                             R"("r_frame_rate":"90000/1","disposition":{"attached_pic":1,"still_image":0}})"),
       {3030, 0, 0, 0, true}},
      {"a still image is no picture",
       probeDoc(R"("1")", R"({"codec_type":"video","width":64,"height":64,"disposition":{"still_image":1}})"),
       {1000, 0, 0, 0, false}},
      {"video after cover art counts",
       probeDoc(R"("2")", R"({"codec_type":"video","width":600,"height":600,"disposition":{"attached_pic":1}},)"
                          R"({"codec_type":"video","width":640,"height":360,"avg_frame_rate":"25/1"})"),
       {2000, 640, 360, 25, false}},
      {"an image file is no picture",
       R"({"format":{"format_name":"png_pipe"},"streams":[{"codec_type":"video","width":32,"height":32,)"
       R"("avg_frame_rate":"25/1"}]})",
       {}},
      {"image2 demuxer", R"({"format":{"format_name":"image2","duration":"0.04"},"streams":[{"codec_type":"video",)"
                         R"("width":32,"height":32}]})",
       {40, 0, 0, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseProbe(c.json);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseProbe, NotJSONIsWrappedTwice) {
  RecordingRunner fake;
  fake.output = "this is not json";
  // The deleter does nothing because the runner lives on the stack. It has to be declared before
  // the MP4, so that it is destroyed after it.
  MP4 mp4("ffmpeg", "ffprobe", std::shared_ptr<const ProcessRunner>(&fake, [](const ProcessRunner*) {}));
  auto got = mp4.Probe(Context::Background(), "in.mp4");
  ASSERT_FALSE(got.has_value());
  // The decoder's own wording is fetched by a direct call, so the test pins the two prefixes and
  // their order but not the decoder's text.
  auto inner = json::Unmarshal<model::MediaInfo>("this is not json");
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(got.error().message(), "ffmpeg probe: decoding ffprobe JSON: " + inner.error().message());

  // Well-formed JSON of the wrong shape, an object where an array belongs, fails with the same
  // prefix as text that is not JSON.
  auto wrongType = parseProbe(R"({"streams":{"codec_type":"video"}})");
  ASSERT_FALSE(wrongType.has_value());
  EXPECT_TRUE(wrongType.error().message().starts_with("decoding ffprobe JSON: "));
}

// The average rate is tried first and the nominal one only when the average is unusable: 0/0 with
// 25/1 gives 25, and -5/1 with 10/1 gives 10. When neither can be used the answer is 0, not an
// error.
TEST(ParseRational, Table) {
  struct Case {
    std::string average, nominal;
    double want;
  };
  std::vector<Case> cases = {
      {"30000/1001", "", 30000.0 / 1001.0}, {"0/0", "25/1", 25}, {"30/0", "", 0},  {"24", "", 24},
      {" 50/2 ", "", 25},                   {"", "", 0},         {"abc", "12", 12}, {"x/2", "", 0},
      {"1/y", "", 0},                        {"-5/1", "10/1", 10},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(parseFPS(c.average, c.nominal), c.want) << c.average << " | " << c.nominal;
  }
}

TEST(FormatSeconds, ThreeDecimals) {
  for (auto [ms, want] : std::vector<std::pair<int64_t, std::string>>{
           {1234, "1.234"}, {0, "0.000"}, {1500, "1.500"}, {7500, "7.500"}, {3600001, "3600.001"}, {5, "0.005"}}) {
    EXPECT_EQ(formatSeconds(ms), want);
  }
}

TEST(Commands, ProbeExtractAndGrabArguments) {
  RecordingRunner fake;
  fake.output = probeDoc(R"("1")", "");
  MP4 mp4("/opt/ff/ffmpeg", "/opt/ff/ffprobe",
          std::shared_ptr<const ProcessRunner>(&fake, [](const ProcessRunner*) {}));
  ASSERT_TRUE(mp4.Probe(Context::Background(), "/v/in.mp4"));
  // A header-only WAV stands for ffmpeg's output.
  TempDir dir;
  const std::string wav = dir.file("audio.wav");
  fake.runWrites = std::string("RIFF\x04\0\0\0WAVE", 12);
  ASSERT_TRUE(mp4.ExtractAudio(Context::Background(), "/v/in.mp4", wav));
  fake.runWrites.reset();
  ASSERT_TRUE(mp4.GrabFrame(Context::Background(), "/v/in.mp4", 1500));
  ASSERT_TRUE(mp4.GrabFrame(Context::Background(), "/v/in.mp4", 0));
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  using V = std::vector<std::string>;
  EXPECT_EQ(calls[0].stage, "probe");
  EXPECT_EQ(calls[0].args, (V{"/opt/ff/ffprobe", "-v", "error", "-print_format", "json", "-show_format",
                              "-show_streams", "/v/in.mp4"}));
  EXPECT_EQ(calls[1].stage, "extract-audio");
  EXPECT_EQ(calls[1].args, (V{"/opt/ff/ffmpeg", "-v", "error", "-y", "-i", "/v/in.mp4", "-vn", "-ac", "1", "-ar",
                              "16000", "-c:a", "pcm_s16le", "audio.wav"}));
  // ffmpeg writes into a private folder it runs in, reached by descriptor.
#ifndef _WIN32  // Windows has no such names: the folder's own path
  EXPECT_TRUE(calls[1].dir.starts_with("/proc/self/fd/")) << calls[1].dir;
#endif
  calls[1].dir.clear();
  EXPECT_EQ(calls[2].stage, "grab-frame");
  EXPECT_EQ(calls[2].args, (V{"/opt/ff/ffmpeg", "-v", "error", "-ss", "1.500", "-i", "/v/in.mp4", "-frames:v", "1",
                              "-f", "mjpeg", "pipe:1"}));
  EXPECT_EQ(calls[3].args[4], "0.000");
  for (const auto& c : calls) EXPECT_EQ(c.dir, "");
}

// Real ffmpeg and ffprobe on a generated two-second source.
class RealMedia : public ::testing::Test {
 protected:
  TempDir dir_;
  MP4 mp4_ = NewForPaths("ffmpeg", "ffprobe");
};

TEST_F(RealMedia, ProbeReadsTheSource) {
  std::string withAudio = testing::makeSource(dir_, "a.mp4", 2, 320, 240, true);
  std::string silent = testing::makeSource(dir_, "b.mp4", 1, 160, 90, false);
  auto a = mp4_.Probe(Context::Background(), withAudio);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_NEAR(static_cast<double>(a->DurationMs), 2000, 60);
  EXPECT_EQ(a->Width, 320);
  EXPECT_EQ(a->Height, 240);
  EXPECT_DOUBLE_EQ(a->Fps, 25);
  EXPECT_TRUE(a->HasAudio);
  auto b = mp4_.Probe(Context::Background(), silent);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Width, 160);
  EXPECT_FALSE(b->HasAudio);

  // An absent source still lets ffprobe start, so the failure is a RunError with the stage, exit
  // code and error text of the tool.
  auto missing = mp4_.Probe(Context::Background(), dir_.file("absent.mp4"));
  ASSERT_FALSE(missing.has_value());
  const RunError* r = errors::As<RunError>(missing.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Stage, "probe");
  EXPECT_EQ(r->ExitCode, 1);
  EXPECT_NE(r->Stderr.find("No such file or directory"), std::string::npos) << r->Stderr;
  EXPECT_FALSE(fs::isNotExist(missing.error()));  // the tool ran: not a missing tool

  // Here the source exists and only the tools do not, so the not-exist error can only be about
  // starting ffprobe.
  MP4 gone = NewForPaths(dir_.file("ffmpeg"), dir_.file("ffprobe"));
  auto noTool = gone.Probe(Context::Background(), withAudio);
  ASSERT_FALSE(noTool.has_value());
  EXPECT_TRUE(fs::isNotExist(noTool.error()));
}

// What the probe of a real sound-only file, an mp3 with cover art and a
// PNG tells: no picture (the store refuses them before extraction).
TEST_F(RealMedia, ProbeTellsNoPictureForSoundAndImages) {
  TAVREL_POSIX_ONLY("the Windows ffmpeg.exe has no MP3 encoder");
  const std::string png = testing::makePNG(dir_, "cover.png", 32, 32, "red");
  const std::string m4a = dir_.file("talk.m4a"), mp3 = dir_.file("talk.mp3");
  testing::mustRun({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac", m4a});
  testing::mustRun({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=d=1", "-i", png, "-map", "0", "-map", "1",
                    "-c:a", "libmp3lame", "-c:v", "mjpeg", "-disposition:v", "attached_pic", mp3});
  for (const auto& path : {m4a, mp3, png}) {
    SCOPED_TRACE(path);
    auto info = mp4_.Probe(Context::Background(), path);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->Width, 0);
    EXPECT_EQ(info->Height, 0);
    EXPECT_EQ(info->HasAudio, path != png);
  }
}

// A source of exactly one hour whose AAC sound decodes 22 ms longer than
// the container says (its last frame is padded): cut at the limit, the WAV
// holds exactly the hour. (A 16x16 picture at 1 fps: about 5 s to make.)
TEST_F(RealMedia, ExtractAudioEndsAtTheGivenLength) {
  const std::string src = dir_.file("hour.mp4");
  testing::mustRun({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=black:s=16x16:r=1:d=3600", "-f", "lavfi",
                    "-i", "anullsrc=r=44100:cl=mono", "-t", "3600", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                    "aac", "-b:a", "8k", src});
  auto info = mp4_.Probe(Context::Background(), src);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->DurationMs, 3'600'000);
  // Samples in a 16 kHz mono s16 WAV, in ms.
  auto wavMs = [](const std::string& path) {
    const std::string wav = fs::readFile(path).value();
    const size_t data = wav.find("data");
    EXPECT_NE(data, std::string::npos);
    return static_cast<double>(wav.size() - data - 8) / 32.0;
  };
  const std::string whole = dir_.file("whole.wav"), cut = dir_.file("cut.wav");
  ASSERT_TRUE(mp4_.ExtractAudio(Context::Background(), src, whole));
  EXPECT_GT(wavMs(whole), 3'600'000) << "the fixture no longer shows the codec's padding";
  (void)fs::removeAll(whole);
  ASSERT_TRUE(mp4_.ExtractAudio(Context::Background(), src, cut, 3'600'000));
  EXPECT_EQ(wavMs(cut), 3'600'000);
}

TEST_F(RealMedia, ExtractAudioWritesA16kMonoWav) {
  std::string src = testing::makeSource(dir_, "a.mp4", 1, 160, 120, true);
  std::string out = dir_.file("audio.wav");
  // The target already exists, so the test also proves that old content is replaced and does not
  // survive in front of or behind the WAV.
  testing::writeFile(out, "stale content");
  ASSERT_TRUE(mp4_.ExtractAudio(Context::Background(), src, out));
  auto wav = fs::readFile(out);
  ASSERT_TRUE(wav.has_value());
  ASSERT_GT(wav->size(), 44u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(wav->substr(8, 4), "WAVE");
  // The bytes go through uint8_t first, because a signed char such as 0x80 would otherwise extend
  // its sign into the high byte. A rate of 16000 is 0x3E80, stored as 80 3E 00 00.
  auto le16 = [&](size_t at) { return uint16_t(uint8_t((*wav)[at]) | (uint8_t((*wav)[at + 1]) << 8)); };
  auto le32 = [&](size_t at) { return uint32_t(le16(at)) | (uint32_t(le16(at + 2)) << 16); };
  // The chunk is searched for and not assumed at a fixed place. Offsets count from its tag: 4
  // bytes of tag and 4 of size come first, so the format code is at 8.
  size_t fmtAt = wav->find("fmt ");
  ASSERT_NE(fmtAt, std::string::npos);
  EXPECT_EQ(le16(fmtAt + 8), 1);        // PCM
  EXPECT_EQ(le16(fmtAt + 10), 1);       // mono
  EXPECT_EQ(le32(fmtAt + 12), 16000u);  // sample rate
  EXPECT_EQ(le16(fmtAt + 22), 16);      // bits per sample
  // About one second of 16-bit samples.
  EXPECT_NEAR(static_cast<double>(wav->size()), 32000 + 44, 2000);

  // The good WAV from the first run is still at this path, so a failed run must be reported even
  // though a valid file is there.
  auto bad = mp4_.ExtractAudio(Context::Background(), dir_.file("absent.mp4"), out);
  ASSERT_FALSE(bad.has_value());
  ASSERT_NE(errors::As<RunError>(bad.error()), nullptr);
  EXPECT_EQ(errors::As<RunError>(bad.error())->Stage, "extract-audio");
}

// ffmpeg exits 0 when only its last writes fail (a full disk at the
// trailer): a WAV shorter than its header says is no extraction.
TEST(Commands, ExtractedWavMustBeAsLongAsItsHeaderSays) {
  TempDir dir;
  auto header = [](uint32_t riffSize) {
    std::string h = "RIFF";
    for (int i = 0; i < 4; ++i) h += char((riffSize >> (8 * i)) & 0xFF);
    return h + "WAVEfmt ";
  };
  struct Case {
    std::string name;
    std::string content;  // "" for no file at all
    std::string error;    // "" for a good file
  };
  const std::string bad = "ffmpeg: extracted audio is incomplete: ";
  std::vector<Case> cases = {
      {"complete", header(100) + std::string(100 - 8, 'a'), ""},
      {"cut short", header(128616) + std::string(49000, 'a'), bad + "49016 of 128624 bytes written"},
      {"no header", "junk", bad + "no WAV header (4 bytes)"},
      {"nothing written", "", bad + "no WAV header (0 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name + ".wav");
    RecordingRunner fake;
    fake.runWrites = c.content;
    MP4 mp4("ffmpeg", "ffprobe", std::shared_ptr<const ProcessRunner>(&fake, [](const ProcessRunner*) {}));
    auto out = mp4.ExtractAudio(Context::Background(), "/v/in.mp4", path);
    if (c.error.empty()) {
      EXPECT_TRUE(out) << out.error().message();
      EXPECT_TRUE(fs::exists(path));
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_TRUE(errors::Is(out.error(), ErrIncompleteAudio));
    EXPECT_FALSE(fs::exists(path));  // a file that failed its check is not kept
  }
  // Only the good file is left: no private folder outlives a call.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST_F(RealMedia, GrabFrameGivesOneJpegOrNoFrame) {
  std::string src = testing::makeSource(dir_, "a.mp4", 1, 320, 240, false);
  auto jpeg = mp4_.GrabFrame(Context::Background(), src, 500);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message();
  ASSERT_GT(jpeg->size(), 4u);
  // FF D8 is the marker that opens a JPEG; decoding the bytes afterwards shows that a picture of
  // the source's size follows it.
  EXPECT_EQ(uint8_t((*jpeg)[0]), 0xFF);
  EXPECT_EQ(uint8_t((*jpeg)[1]), 0xD8);
  auto pic = testing::decodeJPEG(dir_, *jpeg);
  EXPECT_EQ(pic.width, 320);
  EXPECT_EQ(pic.height, 240);

  // A position beyond the one-second source is an error of its own for GrabFrame, not an empty
  // picture returned as success.
  auto past = mp4_.GrabFrame(Context::Background(), src, 60000);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(errors::Is(past.error(), ErrNoFrame));
  EXPECT_EQ(past.error().message(), "ffmpeg: no frame produced");
}

}  // namespace
}  // namespace tavrel::media
