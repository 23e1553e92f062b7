// The cut-and-render command: canvas, filter graph, arguments, and the two
// operations built on them (clip render and composed preview frame).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <numeric>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "media/internal.hpp"

namespace tavrel::media {

int64_t even(int64_t v) {
  if (v < 2) return 2;
  if (v >= std::numeric_limits<int64_t>::max() - 1) return std::numeric_limits<int64_t>::max() - 1;
  return v % 2 ? v + 1 : v;
}

Result<CanvasSize> canvasFor(const model::Aspect& aspect, int64_t canvasWidth, int64_t canvasHeight) {
  if (canvasWidth > 0 && canvasHeight > 0) {
    return CanvasSize{even(std::min(canvasWidth, kMaxCanvasSide)), even(std::min(canvasHeight, kMaxCanvasSide))};
  }
  int64_t w = aspect.Width, h = aspect.Height;
  if (w <= 0 || h <= 0) {
    w = 9;
    h = 16;
  }
  int64_t longSide = std::max(w, h), shortSide = std::min(w, h);
  // An extreme ratio from a project file is clamped before rounding, so
  // the side always fits.
  const double ratio = std::min(720.0 * static_cast<double>(longSide) / static_cast<double>(shortSide),
                                static_cast<double>(kMaxCanvasSide));
  auto v = static_cast<int64_t>(std::llround(ratio));
  if (w > h) return CanvasSize{even(v), 720};
  return CanvasSize{720, even(v)};
}

CanvasSize CanvasDimensions(const model::Aspect& aspect) { return *canvasFor(aspect, 0, 0); }

std::string formatPercent(double x) {
  if (x == std::trunc(x) && std::abs(x) < 9e18) return std::to_string(static_cast<int64_t>(x));
  char buf[512];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", x);
  return std::string(buf, ptr);
}

std::pair<std::string, std::string> bannerOverlayXY(const model::BannerConfig& banner) {
  double x = 50, y = 50;
  if (banner.XPct != 0 || banner.YPct != 0) {
    x = std::clamp(banner.XPct, 0.0, 100.0);
    y = std::clamp(banner.YPct, 0.0, 100.0);
  }
  return {fmt::format("W*{}/100-w/2", formatPercent(x)), fmt::format("H*{}/100-h/2", formatPercent(y))};
}

std::string assFilterArg(std::string_view assPath) { return fs::baseName(assPath); }

std::string assWorkDir(std::string_view assPath) {
  if (assPath.empty()) return "";
  std::string dir = fs::dirName(assPath);
  if (dir.empty() || dir == ".") return "";
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  return abs.lexically_normal().string();
}

void resolvePaths(const std::string& workDir, CutRenderSpec* spec) {
  if (workDir.empty()) return;
  for (std::string* p : {&spec->VideoPath, &spec->OutPath, &spec->Banner.ImagePath}) {
    if (p->empty() || p->front() == '/') continue;
    std::error_code ec;
    auto abs = std::filesystem::absolute(*p, ec);
    if (!ec) *p = abs.lexically_normal().string();
  }
}

std::string nonSquareAspect(std::string_view text) {
  text = trimSpace(text);
  const size_t sep = text.find_first_of(":/");
  if (sep == std::string_view::npos) return {};
  int64_t num = 0, den = 0;
  auto parse = [](std::string_view t, int64_t* out) {
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
    return !t.empty() && ec == std::errc() && ptr == t.data() + t.size();
  };
  if (!parse(text.substr(0, sep), &num) || !parse(text.substr(sep + 1), &den)) return {};
  if (num <= 0 || den <= 0 || num == den) return {};
  const int64_t g = std::gcd(num, den);
  return fmt::format("{}:{}", num / g, den / g);
}

std::string squarePixelsFilter(std::string_view sampleAspect) {
  if (nonSquareAspect(sampleAspect).empty()) return {};
  // Display width from the decoder's own aspect, made even; height kept.
  return "scale=trunc(iw*sar/2)*2:ih,setsar=1,";
}

Result<std::string> buildFilterGraph(int64_t w, int64_t h, const CutRenderSpec& spec) {
  std::string g;
  g += "[0:v]" + squarePixelsFilter(spec.SampleAspect) + "split=2[bg][fg];";
  g += fmt::format("[bg]scale={}:{}:force_original_aspect_ratio=increase,crop={}:{},boxblur={}:{}[bgv];", w, h, w,
                   h, 33, 2);
  g += fmt::format("[fg]scale={}:{}:force_original_aspect_ratio=decrease[fgs];", w, h);
  g += "[bgv][fgs]overlay=(W-w)/2:(H-h)/2[base];";
  std::string label = "base";
  if (!spec.Banner.ImagePath.empty()) {
    // A width of up to ten canvases is passed on; more is clamped.
    int64_t bw = w * std::min<int64_t>(spec.Banner.WidthPct, 1000) / 100;
    if (bw <= 0) bw = w;
    auto [x, y] = bannerOverlayXY(spec.Banner);
    g += fmt::format("[{}:v]scale={}:-2[bn];", 1, bw);
    g += fmt::format("[{}][bn]overlay={}:{}[preb];", label, x, y);
    label = "preb";
  }
  if (!spec.AssPath.empty()) {
    g += fmt::format("[{}]ass=filename='{}'[vout];", label, assFilterArg(spec.AssPath));
    label = "vout";
  }
  if (label != "vout") g += fmt::format("[{}]null[vout];", label);
  g.pop_back();  // the last ";"
  return g;
}

namespace {

bool hasGifExtension(std::string_view path) {
  if (path.size() < 4) return false;
  std::string ext(path.substr(path.size() - 4));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".gif";
}

// The banner's input arguments. A name with "%" would be read by the image
// demuxer as a sequence pattern ("logo%03d.png"); it is forced to one
// literal file then. GIFs have a demuxer of their own, which takes names
// literally (and the image demuxer cannot decode them).
void appendBannerInput(std::vector<std::string>& args, const std::string& path) {
  if (path.find('%') != std::string::npos && !hasGifExtension(path)) {
    for (const char* a : {"-f", "image2", "-pattern_type", "none"}) args.push_back(a);
  }
  args.push_back("-i");
  args.push_back(path);
}

}  // namespace

namespace {

// Source facts already probed, by path, size and modification time: a
// preview is asked for every few hundred milliseconds while the user
// scrubs, and the source does not change meanwhile.
struct factsEntry {
  int64_t size = 0;
  int64_t stamp = 0;
  std::string shape;
  int64_t durationMs = 0;
};

std::mutex factsMu;
std::map<std::string, factsEntry>& factsCache() {
  static std::map<std::string, factsEntry> cache;
  return cache;
}

bool statFile(const std::string& path, int64_t* size, int64_t* stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = st.st_size;
  *stamp = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return true;
}

struct factsFormat {
  std::string Duration;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("duration", s.Duration);
  }
};

struct factsStream {
  std::string SampleAspectRatio;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("sample_aspect_ratio", s.SampleAspectRatio);
  }
};

struct factsProbe {
  std::vector<factsStream> Streams;
  factsFormat Format;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("streams", s.Streams);
    v("format", s.Format);
  }
};

// Seconds as ffprobe prints them ("4.000000") to whole ms; 0 when unknown.
int64_t secondsToMs(std::string_view text) {
  text = trimSpace(text);
  double seconds = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return 0;
  if (!(seconds > 0) || seconds > 9e12) return 0;
  return std::llround(seconds * 1000);
}

}  // namespace

Result<MP4::SourceFacts> MP4::sourceFactsOf(const Context& ctx, const std::string& path) const {
  int64_t size = 0, stamp = 0;
  const bool known = statFile(path, &size, &stamp);
  if (known) {
    std::lock_guard lock(factsMu);
    auto it = factsCache().find(path);
    if (it != factsCache().end() && it->second.size == size && it->second.stamp == stamp)
      return SourceFacts{it->second.shape, it->second.durationMs};
  }
  std::vector<std::string> args = {ffprobePath_, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=sample_aspect_ratio:format=duration", "-print_format", "json", path};
  auto out = runner_->Output(ctx, StageProbe, "", args);
  if (auto err = ctx.Err()) return Fail(*err);
  SourceFacts facts{"1:1", 0};
  // An unreadable source is reported by the render itself.
  if (out) {
    if (auto decoded = json::Unmarshal<factsProbe>(*out)) {
      if (!decoded->Streams.empty()) {
        std::string shape = nonSquareAspect(decoded->Streams[0].SampleAspectRatio);
        if (!shape.empty()) facts.shape = shape;
      }
      facts.durationMs = secondsToMs(decoded->Format.Duration);
    }
  }
  if (known) {
    std::lock_guard lock(factsMu);
    if (factsCache().size() >= 64) factsCache().clear();
    factsCache()[path] = factsEntry{size, stamp, facts.shape, facts.durationMs};
  }
  return facts;
}

namespace {

struct checkStream {
  std::string CodecType;
  std::string NbFrames;
  std::string NbReadPackets;
  std::string Duration;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("codec_type", s.CodecType);
    v("nb_frames", s.NbFrames);
    v("nb_read_packets", s.NbReadPackets);
    v("duration", s.Duration);
  }
};

struct checkProbe {
  std::vector<checkStream> Streams;
  factsFormat Format;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("streams", s.Streams);
    v("format", s.Format);
  }
};

// A whole non-negative count, or -1 when absent ("N/A", "").
int64_t parseCount(std::string_view text) {
  text = trimSpace(text);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || n < 0) return -1;
  return n;
}

// ffprobe's complaint about a file on one line: "[mov,mp4,… @ 0x…] " and
// "PATH: " prefixes dropped (the path is a private work file), lines
// joined by "; ".
std::string probeComplaint(std::string_view stderrText, std::string_view path) {
  std::string out;
  while (!stderrText.empty()) {
    const size_t nl = stderrText.find('\n');
    std::string_view line = trimSpace(stderrText.substr(0, nl));
    stderrText.remove_prefix(nl == std::string_view::npos ? stderrText.size() : nl + 1);
    if (line.starts_with("[")) {
      if (size_t close = line.find("] "); close != std::string_view::npos) line.remove_prefix(close + 2);
    }
    if (line.starts_with(path) && line.substr(path.size()).starts_with(": ")) line.remove_prefix(path.size() + 2);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

Error unreadable(std::string_view reason) { return errors::Wrapf(ErrUnreadableRender, "%w: {}", reason); }

}  // namespace

Result<void> MP4::CheckRendered(const Context& ctx, const std::string& path, int64_t expectMs) const {
  auto probe = [&](bool countPackets) -> Result<checkProbe> {
    std::vector<std::string> args = {ffprobePath_, "-v", "error", "-select_streams", "v:0"};
    if (countPackets) args.push_back("-count_packets");
    for (const char* a : {"-show_entries", "stream=codec_type,nb_frames,nb_read_packets,duration:format=duration",
                          "-print_format", "json"})
      args.push_back(a);
    args.push_back(path);
    auto out = runner_->Output(ctx, StageVerify, "", args);
    if (auto err = ctx.Err()) return Fail(*err);
    if (!out) {
      const auto* run = errors::As<RunError>(out.error());
      return Fail(unreadable(run && !run->Stderr.empty() ? probeComplaint(run->Stderr, path) : out.error().message()));
    }
    auto decoded = json::Unmarshal<checkProbe>(*out);
    if (!decoded) return Fail(unreadable("ffprobe answered " + quote(out->substr(0, 200))));
    return std::move(*decoded);
  };
  checkProbe found = TRY(probe(false));
  if (found.Streams.empty() || found.Streams[0].CodecType != "video") return Fail(unreadable("no video stream"));
  int64_t frames = parseCount(found.Streams[0].NbFrames);
  if (frames < 0) {
    // The container keeps no frame count: count the packets instead.
    checkProbe counted = TRY(probe(true));
    if (!counted.Streams.empty()) frames = parseCount(counted.Streams[0].NbReadPackets);
  }
  if (frames <= 0) return Fail(unreadable("no video frame"));
  // The file's length is its longest stream's: a source whose picture
  // ends before its sound gives a clip whose video is the shorter one.
  int64_t ms = secondsToMs(found.Format.Duration);
  if (ms <= 0) ms = secondsToMs(found.Streams[0].Duration);
  const int64_t tolerance = std::max<int64_t>(300, expectMs / 50);
  if (expectMs > 0 && (ms <= 0 || std::abs(ms - expectMs) > tolerance)) {
    return Fail(unreadable(fmt::format("it lasts {} s instead of {} s", formatSeconds(ms), formatSeconds(expectMs))));
  }
  return {};
}

std::vector<std::string> cutRenderArgs(const std::string& ffmpegPath, const std::string& graph,
                                       const CutRenderSpec& spec) {
  std::vector<std::string> args = {ffmpegPath, "-v", "error", "-y", "-ss", formatSeconds(spec.StartMs),
                                   "-i", spec.VideoPath};
  if (!spec.Banner.ImagePath.empty()) appendBannerInput(args, spec.Banner.ImagePath);
  std::vector<std::string> rest = {"-t", formatSeconds(spec.EndMs - spec.StartMs),
                                   "-filter_complex", graph,
                                   "-map", "[vout]",
                                   "-map", "0:a?",
                                   "-c:v", "libx264",
                                   "-preset", "veryfast",
                                   "-crf", std::to_string(spec.Crf < 1 ? 20 : spec.Crf),
                                   "-pix_fmt", "yuv420p",
                                   "-c:a", "aac",
                                   "-b:a", "192k",
                                   "-movflags", "+faststart",
                                   "-progress", "pipe:1",
                                   "-nostats", spec.OutPath};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

std::vector<std::string> renderFrameArgs(const std::string& ffmpegPath, const std::string& graph,
                                         const CutRenderSpec& spec, int64_t ms) {
  std::vector<std::string> args = {ffmpegPath, "-v", "error", "-ss", formatSeconds(ms), "-i", spec.VideoPath};
  if (!spec.Banner.ImagePath.empty()) appendBannerInput(args, spec.Banner.ImagePath);
  std::vector<std::string> rest = {"-filter_complex", graph, "-map", "[vout]", "-frames:v", "1", "-an",
                                   "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

Result<std::string> MP4::CutAndRender(const Context& ctx, CutRenderSpec spec, const ProgressFunc& onProgress) const {
  if (spec.VideoPath.empty() || spec.OutPath.empty() || spec.StartMs < 0 || spec.StartMs >= spec.EndMs) {
    return Fail(ErrInvalidCutSpec);
  }
  CanvasSize canvas = TRY(canvasFor(spec.Aspect, spec.CanvasWidth, spec.CanvasHeight));
  std::string workDir = assWorkDir(spec.AssPath);
  resolvePaths(workDir, &spec);
  int64_t sourceMs = 0;
  if (spec.SampleAspect.empty()) {
    SourceFacts facts = TRY(sourceFactsOf(ctx, spec.VideoPath));
    spec.SampleAspect = facts.shape;
    sourceMs = facts.durationMs;
  }
  std::string graph = TRY(buildFilterGraph(canvas.Width, canvas.Height, spec));
  auto args = cutRenderArgs(ffmpegPath_, graph, spec);

  auto started = std::chrono::steady_clock::now();
  progressCounter progress = newProgressCounter(spec.EndMs - spec.StartMs, onProgress);
  frameCounter frames;
  TRY(runner_->Run(ctx, StageRender, workDir, args, [&](std::string_view line) {
    progress.line(line);
    frames.line(line);
  }));
  // ffmpeg succeeds on a range past the last video frame, writing audio
  // only or nothing at all: that is no clip. No frame line at all (an
  // ffmpeg that ended without reporting) counts the same.
  if (frames.frames <= 0) return Fail(ErrNoVideoFrame);
  // A range reaching past the end of a source of known length yields only
  // the part the source has.
  int64_t expectMs = spec.EndMs - spec.StartMs;
  if (sourceMs > 0 && spec.EndMs > sourceMs) expectMs = std::max<int64_t>(sourceMs - spec.StartMs, 0);
  TRY(CheckRendered(ctx, spec.OutPath, expectMs));
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  log::Info("ffmpeg: rendered clip", {{"out", spec.OutPath},
                                      {"rangeMs", fmt::format("[{} {}]", spec.StartMs, spec.EndMs)},
                                      {"canvas", fmt::format("[{} {}]", canvas.Width, canvas.Height)},
                                      {"workDir", workDir},
                                      {"wall", fmt::format("{:.3f}s", wall.count())}});
  return spec.OutPath;
}

namespace {

// Decoded source frames of the latest preview positions. A style, banner
// or text change at the same position composes from the kept frame instead
// of seeking and decoding the source again, which is most of a preview's
// cost. Frames are NUT rawvideo: the decoder's own pixels, format and pixel
// shape, so the composition is the same as from the source.
//
// Beside a source frame the same cache keeps its composed background (the
// graph up to "[base]": blurred fill and fitted picture, which no subtitle
// or banner touches), keyed by that part of the graph as well: a drag at one
// position then only lays banner and subtitles over it.
struct sourceFrameKey {
  std::string path;
  int64_t size = 0;
  int64_t stamp = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ms = 0;
  std::string base;  // empty: the decoded source frame; else the graph of the background it holds
  bool operator==(const sourceFrameKey&) const = default;
};

constexpr size_t kSourceFrameBytes = size_t(96) << 20;  // a dozen 1080p frames, three 4K ones
constexpr size_t kSourceFrameEntries = 32;

struct sourceFrameCache {
  std::mutex mu;
  // Most recently used first.
  std::list<std::pair<sourceFrameKey, std::shared_ptr<const std::string>>> entries;
  size_t bytes = 0;
};

sourceFrameCache& sourceFrames() {
  static sourceFrameCache cache;
  return cache;
}

std::optional<sourceFrameKey> sourceFrameKeyOf(const std::string& path, int64_t ms) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return sourceFrameKey{path,
                        static_cast<int64_t>(st.st_size),
                        int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                        static_cast<uint64_t>(st.st_dev),
                        static_cast<uint64_t>(st.st_ino),
                        ms,
                        {}};
}

std::shared_ptr<const std::string> findSourceFrame(const sourceFrameKey& key) {
  auto& cache = sourceFrames();
  std::lock_guard lock(cache.mu);
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (it->first == key) {
      cache.entries.splice(cache.entries.begin(), cache.entries, it);
      return it->second;
    }
  }
  return nullptr;
}

void keepSourceFrame(const sourceFrameKey& key, std::string frame) {
  if (frame.empty() || frame.size() > kSourceFrameBytes) return;
  auto& cache = sourceFrames();
  std::lock_guard lock(cache.mu);
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (it->first == key) {
      cache.bytes -= it->second->size();
      cache.entries.erase(it);
      break;
    }
  }
  cache.bytes += frame.size();
  cache.entries.emplace_front(key, std::make_shared<const std::string>(std::move(frame)));
  while (cache.bytes > kSourceFrameBytes || cache.entries.size() > kSourceFrameEntries) {
    cache.bytes -= cache.entries.back().second->size();
    cache.entries.pop_back();
  }
}

constexpr std::string_view kSourceFrameFile = "source-frame.nut";
constexpr std::string_view kComposedBaseFile = "composed-base.nut";
constexpr std::string_view kBaseLabel = "[base];";

// Towards a JPEG the overlay that makes the background gives full-range
// yuvj420p, which NUT stores as (limited) yuv420p with the same bytes. The
// kept background is read back as those bytes relabelled, not converted,
// so what is laid over it sees the very frame of the whole graph.
constexpr std::string_view kKeptBaseInput = "[0:v]scale=in_range=pc:out_range=pc,format=yuvj420p[base];";

// The graph's background part (without its "[base]" label) and the rest,
// which reads "[base]" and the banner input; nullopt without a background.
std::optional<std::pair<std::string, std::string>> splitAtBase(const std::string& graph) {
  const size_t at = graph.find(kBaseLabel);
  if (at == std::string::npos) return std::nullopt;
  return std::pair{graph.substr(0, at), graph.substr(at + kBaseLabel.size())};
}

Result<void> writePrivate(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fs::osError("open", path, errno));
  auto r = fs::writeAll(fd, bytes, path);
  ::close(fd);
  return r;
}

}  // namespace

void forgetSourceFrames() {
  auto& cache = sourceFrames();
  std::lock_guard lock(cache.mu);
  cache.entries.clear();
  cache.bytes = 0;
}

std::vector<std::string> renderFrameKeepingSourceArgs(const std::string& ffmpegPath, const std::string& graph,
                                                      const CutRenderSpec& spec, int64_t ms,
                                                      const std::string& keepPath) {
  // The decoded frame is split off before anything else of the graph, so
  // the composed output is exactly what renderFrameArgs gives.
  std::string keeping = graph;
  keeping.replace(0, 5, "[tvsrc]");  // the graph starts with "[0:v]"
  keeping = "[0:v]split=2[tvsrc][tvkeep];" + keeping;
  std::vector<std::string> args = renderFrameArgs(ffmpegPath, keeping, spec, ms);
  for (const char* a : {"-map", "[tvkeep]", "-frames:v", "1", "-c:v", "rawvideo", "-f", "nut", "-y"})
    args.push_back(a);
  args.push_back(keepPath);
  return args;
}

std::vector<std::string> renderFrameFromSourceArgs(const std::string& ffmpegPath, const std::string& graph,
                                                   const CutRenderSpec& spec, const std::string& framePath) {
  std::vector<std::string> args = {ffmpegPath, "-v", "error", "-f", "nut", "-i", framePath};
  if (!spec.Banner.ImagePath.empty()) appendBannerInput(args, spec.Banner.ImagePath);
  std::vector<std::string> rest = {"-filter_complex", graph, "-map", "[vout]", "-frames:v", "1", "-an",
                                   "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

Result<std::string> MP4::RenderFrame(const Context& ctx, CutRenderSpec spec, int64_t ms) const {
  CanvasSize canvas = TRY(canvasFor(spec.Aspect, spec.CanvasWidth, spec.CanvasHeight));
  std::string workDir = assWorkDir(spec.AssPath);
  resolvePaths(workDir, &spec);
  if (spec.SampleAspect.empty()) spec.SampleAspect = TRY(sourceFactsOf(ctx, spec.VideoPath)).shape;
  std::string graph = TRY(buildFilterGraph(canvas.Width, canvas.Height, spec));
  // The kept frame needs a private folder to pass through: the script's.
  std::optional<sourceFrameKey> key;
  if (!workDir.empty()) key = sourceFrameKeyOf(spec.VideoPath, ms);
  if (!key) return runner_->Output(ctx, StagePreview, workDir, renderFrameArgs(ffmpegPath_, graph, spec, ms));

  const std::string framePath = workDir + "/" + std::string(kSourceFrameFile);
  const std::string basePath = workDir + "/" + std::string(kComposedBaseFile);
  const auto parts = splitAtBase(graph);
  std::optional<sourceFrameKey> baseKey;
  if (parts) {
    baseKey = *key;
    baseKey->base = parts->first;
  }
  if (baseKey) {
    if (auto base = findSourceFrame(*baseKey)) {
      auto written = writePrivate(basePath, *base);
      if (written) {
        auto out = runner_->Output(
            ctx, StagePreview, workDir,
            renderFrameFromSourceArgs(ffmpegPath_, std::string(kKeptBaseInput) + parts->second, spec, basePath));
        ::unlink(basePath.c_str());
        if (out || ctx.Err()) return out;
      }
      log::Warn("ffmpeg: kept preview background unusable, composing it again",
                {{"error", written ? std::string("compose failed") : written.error().message()}});
    }
  }
  if (auto frame = findSourceFrame(*key)) {
    auto written = writePrivate(framePath, *frame);
    if (written) {
      std::vector<std::string> args;
      if (baseKey) {
        // The background is split off where the graph labels it, so what
        // follows it is the graph's own.
        args = renderFrameFromSourceArgs(
            ffmpegPath_, parts->first + "[tvbase];[tvbase]split=2[base][tvkeepbase];" + parts->second, spec, framePath);
        for (const char* a : {"-map", "[tvkeepbase]", "-frames:v", "1", "-c:v", "rawvideo", "-f", "nut", "-y"})
          args.push_back(a);
        args.push_back(basePath);
      } else {
        args = renderFrameFromSourceArgs(ffmpegPath_, graph, spec, framePath);
      }
      auto out = runner_->Output(ctx, StagePreview, workDir, args);
      if (out && !out->empty() && baseKey) {
        if (auto base = fs::readRegularFile(basePath, kSourceFrameBytes)) keepSourceFrame(*baseKey, std::move(*base));
      }
      ::unlink(framePath.c_str());
      ::unlink(basePath.c_str());
      if (out || ctx.Err()) return out;
    }
    // A kept frame that cannot be used is decoded again from the source.
    log::Warn("ffmpeg: kept preview frame unusable, decoding the source again",
              {{"error", written ? std::string("compose failed") : written.error().message()}});
  }
  auto out = runner_->Output(ctx, StagePreview, workDir,
                             renderFrameKeepingSourceArgs(ffmpegPath_, graph, spec, ms, framePath));
  if (out && !out->empty()) {
    if (auto frame = fs::readRegularFile(framePath, kSourceFrameBytes)) keepSourceFrame(*key, std::move(*frame));
  }
  ::unlink(framePath.c_str());
  return out;
}

}  // namespace tavrel::media
