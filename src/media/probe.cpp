// Probe, audio extraction and raw frame grab.

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/fs.hpp"
#include "base/hint.hpp"
#include "base/log.hpp"
#include "media/internal.hpp"
#include "os/files.hpp"

namespace tavrel::media {
namespace {

// A whole-text floating-point number.
bool parseFloat(std::string_view text, double* out) {
  // std::from_chars does not accept a leading plus sign, so it is dropped first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The end check refuses trailing text: "12abc" stops at "a" and returns false. `*out` may
  // already hold 12 then, so callers must look at the result before using it.
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

double parseRational(std::string_view text) {
  text = trimSpace(text);
  if (text.empty() || text == "0/0") return 0;
  size_t slash = text.find('/');
  double num = 0, den = 0;
  if (slash != std::string_view::npos) {
    // Only the whole text was trimmed, so a space beside the slash fails the parse and gives 0, as
    // does a zero denominator.
    if (!parseFloat(text.substr(0, slash), &num) || !parseFloat(text.substr(slash + 1), &den) || den == 0) return 0;
    // "30000/1001" gives about 29.97.
    return num / den;
  }
  return parseFloat(text, &num) ? num : 0;
}

// Falls back to the nominal rate when the average is unknown: "0/0" with "25/1" gives 25.
double parseFPS(std::string_view average, std::string_view nominal) {
  double avg = parseRational(average);
  return avg > 0 ? avg : parseRational(nominal);
}

Result<ProbeAnswer> ReadProbe(std::string_view json) { return json::Unmarshal<ProbeAnswer>(json); }

int64_t ProbeSecondsToMs(std::string_view text) {
  text = trimSpace(text);
  double seconds = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return 0;
  if (!(seconds > 0) || seconds > 9e12) return 0;
  return std::llround(seconds * 1000);
}

int64_t ProbeCount(std::string_view text) {
  text = trimSpace(text);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || n < 0) return -1;
  return n;
}

Result<model::MediaInfo> parseProbe(std::string_view json) {
  auto decoded = ReadProbe(json);
  if (!decoded) return Fail(errors::Wrapf(decoded.error(), "decoding ffprobe JSON: %w"));
  model::MediaInfo info;
  double seconds = 0;
  // A duration beyond any real file (a hostile one) is left unknown.
  if (parseFloat(trimSpace(decoded->Format.Duration), &seconds) && std::fabs(seconds) < 9e12) {
    info.DurationMs = std::llround(seconds * 1000);
  }
  // An image file (ffmpeg reads it through an image demuxer: "png_pipe",
  // "image2", …) holds one picture, not a video.
  const std::string_view format = decoded->Format.FormatName;
  const bool image = format == "image2" || format.ends_with("_pipe");
  for (const auto& st : decoded->Streams) {
    if (st.CodecType == "audio") {
      info.HasAudio = true;
    } else if (st.CodecType == "video" && info.Width == 0 && !image && st.Disposition.AttachedPic == 0 &&
               st.Disposition.StillImage == 0) {
      info.Width = st.Width;
      info.Height = st.Height;
      info.Fps = parseFPS(st.AvgFPS, st.RFrameFPS);
    }
  }
  return info;
}

// A tool's failure on a source of 0 bytes says so: ffmpeg's own words for
// it ("Invalid data found when processing input", with a demuxer's
// address) do not tell the user what is wrong.
static Error emptyFileOr(const std::string& path, Error err) {
  if (!errors::As<RunError>(err) || hint::Find(err.message())) return err;
  std::error_code ec;
  if (std::filesystem::is_regular_file(u8Path(path), ec) && std::filesystem::file_size(u8Path(path), ec) == 0 && !ec)
    return hint::Wrap(hint::EmptyFile, std::move(err));
  return err;
}

std::string formatSeconds(int64_t ms) { return fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0); }

Result<model::MediaInfo> MP4::Probe(const Context& ctx, const std::string& path) const {
  std::vector<std::string> args = {ffprobePath_, "-v", "error", "-print_format", "json",
                                   "-show_format", "-show_streams", path};
  auto probed = runner_->Output(ctx, StageProbe, "", args);
  if (!probed) return Fail(emptyFileOr(path, std::move(probed).error()));
  std::string out = std::move(*probed);
  auto info = parseProbe(out);
  if (!info) return Fail(errors::Wrapf(info.error(), "ffmpeg probe: %w"));
  log::Info("ffmpeg: probed", {{"path", path},
                               {"durationMs", info->DurationMs},
                               {"width", info->Width},
                               {"height", info->Height},
                               {"fps", info->Fps},
                               {"hasAudio", info->HasAudio}});
  return *info;
}

namespace {

struct sarStream {
  std::string SampleAspectRatio;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("sample_aspect_ratio", s.SampleAspectRatio);
  }
};

struct sarProbe {
  std::vector<sarStream> Streams;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("streams", s.Streams);
  }
};

}  // namespace

Result<std::string> MP4::SampleAspect(const Context& ctx, const std::string& path) const {
  // Selecting v:0 makes the first entry of the answer the first video stream, which is why
  // Streams[0] is enough below.
  std::vector<std::string> args = {ffprobePath_, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=sample_aspect_ratio", "-print_format", "json", path};
  auto out = runner_->Output(ctx, StageProbe, "", args);
  // Checked before the output, because a cancelled run has no usable output either and would
  // otherwise pass for square pixels.
  if (auto err = ctx.Err()) return Fail(*err);
  if (!out) return std::string("1:1");  // the render itself reports an unreadable source
  auto decoded = json::Unmarshal<sarProbe>(*out);
  if (!decoded || decoded->Streams.empty()) return std::string("1:1");
  // Reduces the ratio, so "64:54" becomes "32:27"; "1:1", "0:1" and "N/A" come back empty and end
  // as "1:1".
  std::string shape = nonSquareAspect(decoded->Streams[0].SampleAspectRatio);
  return shape.empty() ? std::string("1:1") : shape;
}

namespace {

bool endsWithWav(std::string_view path) {
  if (path.size() < 4) return false;
  std::string ext(path.substr(path.size() - 4));
  // The cast matters: std::tolower is undefined for negative values, which bytes of a non-ASCII
  // name can be where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".wav";
}

// Reads four bytes, lowest first; the caller must make sure `b` reaches at + 3. Going through
// uint8_t stops sign extension from filling the upper bits.
uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

}  // namespace

Result<void> checkWav(const std::string& path) {
  os::Fd fd = os::Open(path, os::kRead);
  if (fd < 0) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Fail(errors::Wrapf(ErrIncompleteAudio, "%w: {}", reason));
  }
  os::FileInfo st;
  std::string head(12, '\0');
  const bool statted = os::StatOf(fd, &st) == 0;
  const int64_t got = os::Read(fd, head.data(), head.size());
  os::Close(fd);
  const int64_t size = statted ? int64_t(st.size) : -1;
  // The header's sizes are written last (ffmpeg seeks back to them), so a
  // file cut short by a failed write disagrees with its own header.
  if (got != 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0)
    return Fail(errors::Wrapf(ErrIncompleteAudio, "%w: no WAV header ({} bytes)", size));
  const int64_t want = int64_t(le32(head, 4)) + 8;
  if (want != size) return Fail(errors::Wrapf(ErrIncompleteAudio, "%w: {} of {} bytes written", size, want));
  return {};
}

Result<void> MP4::ExtractAudio(const Context& ctx, const std::string& src, const std::string& out,
                               int64_t maxMs) const {
  // The folder of `out` may be shared with other users: ffmpeg writes into
  // a fresh private folder made in it, which it gets as its working folder
  // through this process's descriptor (so no name swapped in on the way is
  // followed), and the checked file is renamed over `out`, replacing
  // whatever stands there (a link included) instead of writing through it.
  // The file is made here first, mode 0600 like the project's other files;
  // ffmpeg truncates it and keeps the mode.
  const std::string name = fs::baseName(out);
  fs::Folder dir = TRY(fs::Folder::Open(fs::dirName(out)));
  std::string workName;
  fs::Folder work = TRY(dir.MakeTemp("." + name + ".tmp-", &workName));
  struct Cleanup {
    const fs::Folder& dir;
    const fs::Folder& work;
    const std::string& workName;
    const std::string& name;
    ~Cleanup() {
      os::RemoveAt(work.fd(), name);
      os::RemoveAt(dir.fd(), workName, true);
    }
  } cleanup{dir, work, workName, name};
  os::Fd fd = os::OpenAt(work.fd(), name, os::kWrite | os::kCreate | os::kExclusive | os::kNoFollow, 0600);
  if (fd < 0) return Fail(fs::osError("open", fs::join(work.path(), name), errno));
  os::Close(fd);

  std::vector<std::string> args = {ffmpegPath_, "-v", "error", "-y", "-i", src, "-vn", "-ac", "1",
                                   "-ar", "16000", "-c:a", "pcm_s16le"};
  if (maxMs > 0) {
    args.push_back("-t");
    args.push_back(formatSeconds(maxMs));
  }
  args.push_back(name);
  if (auto ran = runner_->Run(ctx, StageExtractAudio, work.via(), args, nullptr); !ran)
    return Fail(emptyFileOr(src, std::move(ran).error()));
  // ffmpeg exits 0 when only its last writes fail (a full disk): the file
  // is checked before it counts.
  if (endsWithWav(out)) TRY(checkWav(work.via(name)));
  if (os::RenameAt(work.fd(), name, dir.fd(), name) != 0)
    return Fail(fs::osError("rename", out, errno));
  log::Info("ffmpeg: extracted audio", {{"src", src}, {"out", out}});
  return {};
}

Result<std::string> MP4::GrabFrame(const Context& ctx, const std::string& path, int64_t ms) const {
  // Placed before -i, -ss seeks in the input instead of decoding and dropping everything up to
  // `ms`.
  std::vector<std::string> args = {ffmpegPath_, "-v", "error", "-ss", formatSeconds(ms), "-i", path,
                                   "-frames:v", "1", "-f", "mjpeg", "pipe:1"};
  std::string out = TRY(runner_->Output(ctx, StageGrabFrame, "", args));
  // A seek past the end can finish with success and no output, so empty output is what signals a
  // missing frame.
  if (out.empty()) return Fail(ErrNoFrame);
  return out;
}

}  // namespace tavrel::media
