// Shared helpers of the speech suites: temporary folders, WAV builders and
// script builders.
#pragma once

#ifndef _WIN32
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>

#include "model/model.hpp"

namespace tavrel::speech::testing {

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, made only if it is new.
    std::random_device rd;
    for (int attempt = 0; path_.empty(); ++attempt) {
      if (attempt == 100) std::abort();
      const auto dir = std::filesystem::temp_directory_path() / ("tavrel-speech-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(dir, ec)) path_ = dir.string();
    }
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel-speech-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// `path` as std::filesystem takes UTF-8 text on every system (Windows'
// narrow form is its ANSI code page).
inline std::filesystem::path utf8Path(const std::string& path) { return std::u8string(path.begin(), path.end()); }

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(utf8Path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
inline std::string le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A chunk: identifier, size, payload and the pad byte when the size is odd.
inline std::string chunk(const std::string& id, const std::string& payload) {
  std::string s = id + le32(static_cast<uint32_t>(payload.size())) + payload;
  if (payload.size() % 2) s += '\0';
  return s;
}

// The 16 bytes of a "fmt " chunk's payload.
inline std::string fmtPayload(uint16_t tag = 1, uint16_t channels = 1, uint32_t rate = 16000, uint16_t bits = 16) {
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

// "RIFF" + size + "WAVE" + chunks; the RIFF size is the real one unless given.
inline std::string riff(const std::string& chunks, int64_t riffSize = -1) {
  const uint32_t r = riffSize < 0 ? static_cast<uint32_t>(4 + chunks.size()) : static_cast<uint32_t>(riffSize);
  return "RIFF" + le32(r) + "WAVE" + chunks;
}

// A canonical 16 kHz mono PCM16 file with `samples` bytes of silence.
inline std::string wav(size_t sampleBytes) {
  return riff(chunk("fmt ", fmtPayload()) + chunk("data", std::string(sampleBytes, '\0')));
}

// A canonical WAV of `sampleBytes` bytes of samples, written sparsely so
// that an hour of audio costs no disk space.
inline void writeSparseWav(const std::string& path, uint64_t sampleBytes) {
  const std::string head = "RIFF" + le32(static_cast<uint32_t>(36 + sampleBytes)) + "WAVE" + "fmt " + le32(16) +
                           fmtPayload() + "data" + le32(static_cast<uint32_t>(sampleBytes));
  writeFile(path, head);
  std::error_code ec;
  std::filesystem::resize_file(utf8Path(path), head.size() + sampleBytes, ec);  // truncate(2): a hole on Linux
  if (ec) std::abort();
}

inline model::SubtitleSegment seg(std::string id, int64_t start, int64_t end, std::string text) {
  return model::SubtitleSegment{std::move(id), start, end, std::move(text)};
}

// A script of `n` tenth-of-a-second cues "s1", "s2", ….
inline model::Script script(size_t n, std::string language = "en") {
  model::Script s;
  s.Language = std::move(language);
  for (size_t i = 0; i < n; ++i)
    s.Segments.push_back(seg("s" + std::to_string(i + 1), int64_t(i) * 100, int64_t(i) * 100 + 90,
                             "cue " + std::to_string(i + 1)));
  return s;
}

inline model::ScriptWarning warning(std::string target, int64_t start = 0, int64_t end = 1) {
  model::ScriptWarning w;
  w.Code = "translation_fallback";
  w.Reason = "provider_failure";
  w.TargetLanguage = std::move(target);
  w.StartIndex = start;
  w.EndIndex = end;
  w.Attempts = 1;
  return w;
}

}  // namespace tavrel::speech::testing
