#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <gtest/gtest.h>

#include "speech/helpers.hpp"
#include "speech/wav.hpp"

namespace tavrel::speech {
namespace {

using namespace testing;

const std::string kFormat = "stt chunk: expected 16 kHz mono PCM16; use ffmpeg.ExtractAudio";
const std::string kEmpty = "stt chunk: audio is missing or empty";

TEST(WavCheck, Table) {
  const std::string fmt = chunk("fmt ", fmtPayload());
  const std::string data4 = chunk("data", std::string(4, '\1'));
  struct Case {
    const char* name;
    std::string bytes;
    std::string err;      // empty: accepted
    // Position of the first sample byte in the file: 12 bytes of RIFF header, 24 of fmt and 8 of
    // data header give 44.
    uint64_t offset = 0;  // when accepted
    uint64_t size = 0;
  };
  // Chunks may come in either order, and the last fmt counts, whether good or bad. An odd chunk
  // takes a pad byte: "abc" occupies 8 + 3 + 1 bytes, so the samples start at 12 + 24 + 12 + 8 =
  // 56. An empty data chunk is skipped before the real one but refused after it. The RIFF size
  // bounds the chunks even if the file goes on. In "huge chunk size" the end would be 44 +
  // 0xFFFFFFF0, which wraps to 28 in 32 bits and would look valid.
  const Case cases[] = {
      {"canonical", riff(fmt + data4), "", 44, 4},
      {"LIST between fmt and data", riff(fmt + chunk("LIST", std::string(26, 'x')) + data4), "", 78, 4},
      {"odd chunk with pad byte", riff(fmt + chunk("junk", "abc") + data4), "", 56, 4},
      {"fmt after data", riff(data4 + fmt), "", 20, 4},
      {"bytes after the RIFF data", riff(fmt + data4) + "trailing garbage", "", 44, 4},
      {"empty data then data", riff(fmt + chunk("data", "") + data4), "", 52, 4},
      {"bad fmt replaced by a good one", riff(chunk("fmt ", fmtPayload(1, 2)) + fmt + data4), "", 68, 4},
      {"fmt with extra bytes", riff(chunk("fmt ", fmtPayload() + le16(0)) + data4), "", 46, 4},
      {"good fmt replaced by a bad one", riff(fmt + chunk("fmt ", fmtPayload(1, 2)) + data4), kFormat},
      {"44.1 kHz", riff(chunk("fmt ", fmtPayload(1, 1, 44100)) + data4), kFormat},
      {"stereo", riff(chunk("fmt ", fmtPayload(1, 2)) + data4), kFormat},
      {"8-bit", riff(chunk("fmt ", fmtPayload(1, 1, 16000, 8)) + data4), kFormat},
      {"24-bit", riff(chunk("fmt ", fmtPayload(1, 1, 16000, 24)) + chunk("data", std::string(6, 0))), kFormat},
      {"32-bit float", riff(chunk("fmt ", fmtPayload(3, 1, 16000, 32)) + data4), kFormat},
      {"extensible", riff(chunk("fmt ", fmtPayload(0xFFFE) + le16(22) + std::string(22, 0)) + data4), kFormat},
      {"no fmt", riff(data4), kFormat},
      {"short fmt", riff(chunk("fmt ", fmtPayload().substr(0, 14)) + data4), "stt chunk: short WAV format"},
      {"no data", riff(fmt), kEmpty},
      {"zero data", riff(fmt + chunk("data", "")), kEmpty},
      {"odd data", riff(fmt + chunk("data", "abc")), "stt chunk: incomplete PCM sample"},
      {"duplicate data", riff(fmt + data4 + data4), "stt chunk: multiple WAV data chunks unsupported"},
      {"data then empty data", riff(fmt + data4 + chunk("data", "")),
       "stt chunk: multiple WAV data chunks unsupported"},
      {"empty file", "", kEmpty},
      {"short header", "RIFF", "stt chunk: expected RIFF WAV"},
      {"not RIFF", "RIFX" + le32(4) + "WAVE", "stt chunk: expected RIFF WAV"},
      {"not WAVE", "RIFF" + le32(4) + "AVI ", "stt chunk: expected RIFF WAV"},
      {"RIFF size past the file", riff(fmt + data4, 4 + 24 + 12 + 1), "stt chunk: truncated RIFF"},
      {"RIFF size below 4", riff(fmt + data4, 3), "stt chunk: truncated RIFF"},
      {"RIFF size 0xFFFFFFFF", riff(fmt + data4, 0xFFFFFFFFLL), "stt chunk: truncated RIFF"},
      {"chunk past the RIFF data", riff(fmt + "data" + le32(100) + std::string(4, 0)),
       "stt chunk: truncated WAV chunk"},
      {"chunk past a short RIFF", riff(fmt + data4, 4 + 24 + 8) + data4, "stt chunk: truncated WAV chunk"},
      {"huge chunk size", riff(fmt + "LIST" + le32(0xFFFFFFF0u) + data4), "stt chunk: truncated WAV chunk"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.file("a.wav");
    writeFile(path, c.bytes);
    auto audio = Open(path);
    if (c.err.empty()) {
      ASSERT_TRUE(audio) << c.name << ": " << audio.error().message();
      EXPECT_EQ(audio->Offset(), c.offset) << c.name;
      EXPECT_EQ(audio->Size(), c.size) << c.name;
      EXPECT_TRUE(audio->Close()) << c.name;
    } else {
      ASSERT_FALSE(audio) << c.name;
      EXPECT_EQ(audio.error().message(), c.err) << c.name;
      // Callers can recognise missing audio by the error value, so the matching text alone is not
      // enough.
      if (c.err == kEmpty) {
        EXPECT_TRUE(errors::Is(audio.error(), ErrAudioEmpty)) << c.name;
      }
    }
  }
}

// A millisecond is 32 bytes, and a started one counts in full: 34 bytes last 2 ms, and one sample
// over the hour gives 3,600,001. Validate only reports the length here and does not refuse it.
TEST(WavCheck, SixtyMinuteBoundary) {
  TempDir dir;
  const std::string path = dir.file("hour.wav");
  writeSparseWav(path, 115'200'000);
  EXPECT_EQ(Validate(path).value(), 3'600'000);
  writeSparseWav(path, 115'200'002);
  EXPECT_EQ(Validate(path).value(), 3'600'001);
  // Duration depends on the size alone, so no open file is needed.
  EXPECT_EQ(Audio(-1, 0, 1).Duration(), 1);
  EXPECT_EQ(Audio(-1, 0, 32).Duration(), 1);
  EXPECT_EQ(Audio(-1, 0, 34).Duration(), 2);
}

TEST(WavCheck, NotAFile) {
  TempDir dir;
  auto missing = Open(dir.file("absent.wav"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stt chunk: open " + dir.file("absent.wav") + ": no such file or directory");

  // A FIFO must not block the check (Windows has none in its file
  // system), and a folder is no audio either.
#ifndef _WIN32
  const std::string fifo = dir.file("fifo.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = Open(fifo);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message().rfind("stt chunk: ", 0), 0u);
#endif
  auto d = Open(dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message().rfind("stt chunk: ", 0), 0u);

  Audio none;
  EXPECT_EQ(none.Close().error().message(), "invalid argument");
  auto ok = Open((writeFile(dir.file("ok.wav"), wav(2)), dir.file("ok.wav")));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Close());
  EXPECT_FALSE(ok->Close());
}

}  // namespace
}  // namespace tavrel::speech
