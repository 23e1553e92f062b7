// The cut-and-render command: canvas, filter graph, arguments, and the two
// operations built on them (clip render and composed preview frame).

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
#include "os/files.hpp"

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

namespace {

// Windows separates folders with "\\" as well as "/".
constexpr bool kBackslashSeparates = std::filesystem::path::preferred_separator == '\\';

}  // namespace

std::string assFilterArg(std::string_view assPath) {
  if constexpr (kBackslashSeparates) {
    const size_t at = assPath.find_last_of("/\\");
    if (at != std::string_view::npos && at + 1 < assPath.size()) return std::string(assPath.substr(at + 1));
  }
  return fs::baseName(assPath);
}

std::string assWorkDir(std::string_view assPath) {
  if (assPath.empty()) return "";
  std::string dir = fs::dirName(assPath);
  if constexpr (kBackslashSeparates) dir = u8Text(u8Path(assPath).parent_path());
  if (dir.empty() || dir == ".") return "";
  return absolutePath(dir).value_or(dir);
}

void resolvePaths(const std::string& workDir, CutRenderSpec* spec) {
  if (workDir.empty()) return;
  for (std::string* p : {&spec->VideoPath, &spec->OutPath, &spec->Banner.ImagePath}) {
    if (p->empty() || isAbsolutePath(*p)) continue;
    if (auto abs = absolutePath(*p)) *p = *abs;
  }
}

std::string filterGraphValue(std::string_view value) {
  // The option parser's form: '...' keeps everything but "'", which ends
  // the quote, is escaped outside it and opens a new one.
  std::string option = "'";
  for (char c : value) {
    if (c == '\'') option += "'\\''";
    else option += c;
  }
  option += '\'';
  // The graph parser's: every character it reads specially, escaped.
  std::string graph;
  for (char c : option) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') graph += '\\';
    graph += c;
  }
  return graph;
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

std::string bannerScaleFilter(int64_t w, const model::BannerConfig& banner) {
  // A width of up to ten canvases is passed on; more is clamped.
  int64_t bw = w * std::min<int64_t>(banner.WidthPct, 1000) / 100;
  if (bw <= 0) bw = w;
  return fmt::format("scale={}:-2", bw);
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
    auto [x, y] = bannerOverlayXY(spec.Banner);
    g += fmt::format("[{}:v]{}[bn];", 1, bannerScaleFilter(w, spec.Banner));
    g += fmt::format("[{}][bn]overlay={}:{}[preb];", label, x, y);
    label = "preb";
  }
  if (!spec.AssPath.empty()) {
    g += fmt::format("[{}]ass=filename='{}'", label, assFilterArg(spec.AssPath));
    if (!spec.FontsDir.empty()) g += ":fontsdir=" + filterGraphValue(spec.FontsDir);
    g += "[vout];";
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
  os::FileInfo st;
  if (os::Stat(path, &st) != 0 || st.kind != os::Kind::File) return false;
  *size = st.size;
  *stamp = st.modifiedNs;
  return true;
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
    if (auto decoded = ReadProbe(*out)) {
      if (!decoded->Streams.empty()) {
        std::string shape = nonSquareAspect(decoded->Streams[0].SampleAspectRatio);
        if (!shape.empty()) facts.shape = shape;
      }
      facts.durationMs = ProbeSecondsToMs(decoded->Format.Duration);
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
  return checkRenderedIn(ctx, "", path, expectMs);
}

Result<void> MP4::checkRenderedIn(const Context& ctx, const std::string& dir, const std::string& path,
                                  int64_t expectMs) const {
  auto probe = [&](bool countPackets) -> Result<ProbeAnswer> {
    std::vector<std::string> args = {ffprobePath_, "-v", "error", "-select_streams", "v:0"};
    if (countPackets) args.push_back("-count_packets");
    for (const char* a : {"-show_entries", "stream=codec_type,nb_frames,nb_read_packets,duration:format=duration",
                          "-print_format", "json"})
      args.push_back(a);
    args.push_back(path);
    auto out = runner_->Output(ctx, StageVerify, dir, args);
    if (auto err = ctx.Err()) return Fail(*err);
    if (!out) {
      const auto* run = errors::As<RunError>(out.error());
      return Fail(unreadable(run && !run->Stderr.empty() ? probeComplaint(run->Stderr, path) : out.error().message()));
    }
    auto decoded = ReadProbe(*out);
    if (!decoded) return Fail(unreadable("ffprobe answered " + quote(out->substr(0, 200))));
    return std::move(*decoded);
  };
  ProbeAnswer found = TRY(probe(false));
  if (found.Streams.empty() || found.Streams[0].CodecType != "video") return Fail(unreadable("no video stream"));
  int64_t frames = ProbeCount(found.Streams[0].NbFrames);
  if (frames < 0) {
    // The container keeps no frame count: count the packets instead.
    ProbeAnswer counted = TRY(probe(true));
    if (!counted.Streams.empty()) frames = ProbeCount(counted.Streams[0].NbReadPackets);
  }
  if (frames <= 0) return Fail(unreadable("no video frame"));
  // The file's length is its longest stream's: a source whose picture
  // ends before its sound gives a clip whose video is the shorter one.
  int64_t ms = ProbeSecondsToMs(found.Format.Duration);
  if (ms <= 0) ms = ProbeSecondsToMs(found.Streams[0].Duration);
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
  std::string workDir = spec.WorkDir.empty() ? assWorkDir(spec.AssPath) : spec.WorkDir;
  resolvePaths(workDir, &spec);
  // The tools name an output in their working folder by its name: that
  // folder may be reachable only through this process's descriptor, which
  // their own opens after exec do not have.
  std::string outArg = spec.OutPath;
  if (!workDir.empty() && fs::dirName(spec.OutPath) == workDir) outArg = fs::baseName(spec.OutPath);
  int64_t sourceMs = 0;
  if (spec.SampleAspect.empty()) {
    SourceFacts facts = TRY(sourceFactsOf(ctx, spec.VideoPath));
    spec.SampleAspect = facts.shape;
    sourceMs = facts.durationMs;
  }
  std::string graph = TRY(buildFilterGraph(canvas.Width, canvas.Height, spec));
  CutRenderSpec named = spec;
  named.OutPath = outArg;
  auto args = cutRenderArgs(ffmpegPath_, graph, named);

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
  TRY(checkRenderedIn(ctx, outArg == spec.OutPath ? std::string() : workDir, outArg, expectMs));
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  log::Info("ffmpeg: rendered clip", {{"out", spec.OutPath},
                                      {"rangeMs", fmt::format("[{} {}]", spec.StartMs, spec.EndMs)},
                                      {"canvas", fmt::format("[{} {}]", canvas.Width, canvas.Height)},
                                      {"workDir", workDir},
                                      {"wall", fmt::format("{:.3f}s", wall.count())}});
  return spec.OutPath;
}

namespace {

// Pictures of the latest preview positions, decoded by ffmpeg or composed
// in-process from them. A style, banner or text change at the same
// position composes from them instead of seeking and decoding the source
// again, which is most of a preview's cost. Three kinds share the bounds:
//   the decoded source frame (the decoder's own pixels, format and pixel
//   shape), keyed by the source and the time, `base` empty;
//   its composed background (the graph up to "[base]": blurred fill and
//   fitted picture, which no subtitle or banner touches), keyed as well by
//   that part of the graph (`base`), so by the canvas and pixel shape;
//   the banner scaled for a canvas, keyed by the image file and "[bn]" with
//   its scale filter (`ms` 0).
struct sourceFrameKey {
  std::string path;
  int64_t size = 0;
  int64_t stamp = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ms = 0;
  std::string base;  // empty: the decoded source frame; else what the picture is (see above)
  bool operator==(const sourceFrameKey&) const = default;
};

constexpr size_t kSourceFrameBytes = size_t(96) << 20;  // a dozen 1080p frames, three 4K ones
constexpr size_t kSourceFrameEntries = 32;

struct sourceFrameCache {
  std::mutex mu;
  // Most recently used first.
  std::list<std::pair<sourceFrameKey, std::shared_ptr<const composedPicture>>> entries;
  size_t bytes = 0;
};

sourceFrameCache& sourceFrames() {
  static sourceFrameCache cache;
  return cache;
}

std::optional<sourceFrameKey> sourceFrameKeyOf(const std::string& path, int64_t ms) {
  os::FileInfo st;
  if (path.empty() || os::Stat(path, &st) != 0 || st.kind != os::Kind::File) return std::nullopt;
  return sourceFrameKey{path,
                        static_cast<int64_t>(st.size),
                        st.modifiedNs,
                        static_cast<uint64_t>(st.device),
                        static_cast<uint64_t>(st.inode),
                        ms,
                        {}};
}

std::shared_ptr<const composedPicture> findSourceFrame(const sourceFrameKey& key) {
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

void keepSourceFrame(const sourceFrameKey& key, std::shared_ptr<const composedPicture> frame) {
  if (!frame || frame->bytes() == 0 || frame->bytes() > kSourceFrameBytes) return;
  auto& cache = sourceFrames();
  std::lock_guard lock(cache.mu);
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
    if (it->first == key) {
      cache.bytes -= it->second->bytes();
      cache.entries.erase(it);
      break;
    }
  }
  cache.bytes += frame->bytes();
  cache.entries.emplace_front(key, std::move(frame));
  while (cache.bytes > kSourceFrameBytes || cache.entries.size() > kSourceFrameEntries) {
    cache.bytes -= cache.entries.back().second->bytes();
    cache.entries.pop_back();
  }
}

constexpr std::string_view kSourceFrameFile = "source-frame.nut";
constexpr std::string_view kBannerFile = "banner.nut";
constexpr std::string_view kBaseLabel = "[base];";

// The graph's background part (without its "[base]" label) and the rest,
// which reads "[base]" and the banner input; nullopt without a background.
std::optional<std::pair<std::string, std::string>> splitAtBase(const std::string& graph) {
  const size_t at = graph.find(kBaseLabel);
  if (at == std::string::npos) return std::nullopt;
  return std::pair{graph.substr(0, at), graph.substr(at + kBaseLabel.size())};
}

// Removes the files a preview run passed through the script folder.
struct passFiles {
  std::vector<std::string> paths;
  ~passFiles() {
    for (const auto& p : paths) os::Remove(p);
  }
};

}  // namespace

void forgetSourceFrames() {
  auto& cache = sourceFrames();
  std::lock_guard lock(cache.mu);
  cache.entries.clear();
  cache.bytes = 0;
}

std::vector<std::string> renderFrameInputsArgs(const std::string& ffmpegPath, const PreviewInputs& in) {
  // One picture through the graph is not worth a pool of slice threads per
  // filter: starting and feeding them costs more than the work (most of all
  // on a busy machine), and the pixels are the same.
  std::vector<std::string> args = {ffmpegPath, "-v", "error", "-filter_complex_threads", "1"};
  std::string graph;
  std::vector<std::pair<std::string_view, std::string>> outputs;
  int next = 0;
  if (!in.videoPath.empty()) {
    args.push_back("-ss");
    args.push_back(formatSeconds(in.ms));
    args.push_back("-i");
    args.push_back(in.videoPath);
    // The stream the whole graph reads as "[0:v]", as decoded: the
    // decoder's own pixels, format and pixel shape.
    graph += "[0:v]null[tvkeep];";
    outputs.emplace_back("tvkeep", in.sourceFramePath);
    ++next;
  }
  if (!in.bannerPath.empty()) {
    appendBannerInput(args, in.bannerPath);
    // The overlay takes its laid picture as yuva420p: the scale gives it so.
    graph += fmt::format("[{}:v]{},format=yuva420p[bn];", next, in.bannerScale);
    outputs.emplace_back("bn", in.bannerOutPath);
  }
  if (!graph.empty()) graph.pop_back();  // the last ";"
  args.push_back("-filter_complex");
  args.push_back(graph);
  for (const auto& [label, path] : outputs) {
    args.push_back("-map");
    args.push_back(fmt::format("[{}]", label));
    for (const char* a : {"-frames:v", "1", "-c:v", "rawvideo", "-f", "nut", "-y"}) args.push_back(a);
    args.push_back(path);
  }
  return args;
}

Result<std::string> MP4::RenderFrame(const Context& ctx, CutRenderSpec spec, int64_t ms) const {
  CanvasSize canvas = TRY(canvasFor(spec.Aspect, spec.CanvasWidth, spec.CanvasHeight));
  std::string workDir = assWorkDir(spec.AssPath);
  resolvePaths(workDir, &spec);
  if (spec.SampleAspect.empty()) spec.SampleAspect = TRY(sourceFactsOf(ctx, spec.VideoPath)).shape;
  std::string graph = TRY(buildFilterGraph(canvas.Width, canvas.Height, spec));
  auto wholeGraph = [&] {
    return runner_->Output(ctx, StagePreview, workDir, renderFrameArgs(ffmpegPath_, graph, spec, ms));
  };
  // Kept pictures need a private folder to pass through: the script's.
  std::optional<sourceFrameKey> key;
  // The in-process composition reads the system's fonts only, and may not
  // be there at all (the Windows build has none): the whole graph then.
  if (!workDir.empty() && spec.FontsDir.empty() && composerLoads()) key = sourceFrameKeyOf(spec.VideoPath, ms);
  const auto parts = splitAtBase(graph);
  if (!key || !parts) return wholeGraph();
  sourceFrameKey baseKey = *key;
  baseKey.base = parts->first;
  std::optional<sourceFrameKey> bannerKey;
  std::string bannerScale;
  if (!spec.Banner.ImagePath.empty()) {
    bannerScale = bannerScaleFilter(canvas.Width, spec.Banner);
    bannerKey = sourceFrameKeyOf(spec.Banner.ImagePath, 0);
    // A banner that is no regular file is the whole graph's to report.
    if (!bannerKey) return wholeGraph();
    bannerKey->base = "[bn]" + bannerScale;
  }

  // Kept: the background of this canvas at this position, else at least
  // the decoded source frame; and the scaled banner.
  auto base = findSourceFrame(baseKey);
  auto source = base ? nullptr : findSourceFrame(*key);
  auto banner = bannerKey ? findSourceFrame(*bannerKey) : nullptr;
  if ((!base && !source) || (bannerKey && !banner)) {
    // What is missing is decoded by one ffmpeg run.
    PreviewInputs in;
    in.ms = ms;
    passFiles pass;
    if (!base && !source) {
      in.videoPath = spec.VideoPath;
      in.sourceFramePath = workDir + "/" + std::string(kSourceFrameFile);
      pass.paths.push_back(in.sourceFramePath);
    }
    if (bannerKey && !banner) {
      in.bannerPath = spec.Banner.ImagePath;
      in.bannerScale = bannerScale;
      in.bannerOutPath = workDir + "/" + std::string(kBannerFile);
      pass.paths.push_back(in.bannerOutPath);
    }
    auto made = runner_->Output(ctx, StagePreview, workDir, renderFrameInputsArgs(ffmpegPath_, in));
    if (auto err = ctx.Err()) return Fail(*err);
    if (!made) {
      // A failing run is the whole graph's to report, with its own message;
      // the rare run that fails only in parts still gets a frame.
      log::Warn("ffmpeg: preview pictures not made, running the whole graph", {{"error", made.error().message()}});
      return wholeGraph();
    }
    // Pictures that cannot be read are not kept; the whole graph answers.
    auto readBack = [&](const std::string& path) -> Result<std::optional<composedPicture>> {
      std::string bytes = TRY(fs::readRegularFile(path, kSourceFrameBytes));
      return readKeptPicture(bytes);
    };
    if (!in.sourceFramePath.empty()) {
      auto picture = readBack(in.sourceFramePath);
      // Nothing is kept of a position without a frame (past the end).
      if (picture && !*picture) return std::string();
      if (picture) {
        source = std::make_shared<const composedPicture>(std::move(**picture));
        keepSourceFrame(*key, source);
      } else {
        log::Warn("ffmpeg: decoded preview frame unreadable", {{"error", picture.error().message()}});
      }
    }
    if (!in.bannerOutPath.empty()) {
      auto picture = readBack(in.bannerOutPath);
      if (picture && *picture) {
        banner = std::make_shared<const composedPicture>(std::move(**picture));
        keepSourceFrame(*bannerKey, banner);
      } else {
        log::Warn("ffmpeg: decoded banner unreadable",
                  {{"error", picture ? std::string("no picture") : picture.error().message()}});
      }
    }
  }

  auto composed = [&]() -> Result<std::string> {
    if ((!base && !source) || (bannerKey && !banner))
      return Fail(errors::New("ffmpeg compose: a picture was not decoded"));
    if (!base) {
      base = std::make_shared<const composedPicture>(TRY(composeBase(*source, parts->first)));
      keepSourceFrame(baseKey, base);
    }
    return composeTail(*base, banner.get(), bannerOverlayXY(spec.Banner), spec.AssPath);
  }();
  if (composed) return composed;
  // The process path stays the answer when the in-process graph cannot run.
  log::Warn("ffmpeg: preview not composed in-process, running the whole graph",
            {{"error", composed.error().message()}});
  return wholeGraph();
}

}  // namespace tavrel::media
