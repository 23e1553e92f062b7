#include "render/subfiles.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/strings.hpp"
#include "os/files.hpp"
#include "render/ass.hpp"

namespace tavrel::render {
namespace {

// U+2060 WORD JOINER: invisible and no break opportunity, so it changes
// nothing a viewer sees while splitting what a reader would parse.
constexpr std::string_view kWordJoiner = "\xE2\x81\xA0";

// a - b, held at the int64 range: times come from project files.
int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t r;
  // A subtraction overflows only when the signs differ, so the sign of b tells the side: taking
  // away a negative number runs past the maximum, a positive one past the minimum.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// 3723004 ms with ',' gives "01:02:03,004". Hours do not wrap, so from 100 hours on the field
// grows to three digits. SRT wants a comma before the milliseconds, WebVTT a point.
std::string clockTime(int64_t ms, char sep) {
  if (ms < 0) ms = 0;
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, sep, ms % 1000);
}

bool entityStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
}

// SRT has no standard escapes, so a word joiner breaks up what a player could take for markup.
// "AT&T" gets one after the ampersand because a letter follows it; "a & b" stays as it is.
std::string escapeSRT(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 8);
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Looks at the output so far, so "-->" in a cue becomes two dashes, a joiner and ">", and
    // cannot pass for a timing line.
    if (c == '>' && out.ends_with("--")) out += kWordJoiner;
    out += c;
    if (c == '<' || (c == '&' && i + 1 < line.size() && entityStart(line[i + 1]))) out += kWordJoiner;
  }
  return out;
}

std::string escapeVTT(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 8);
  for (char c : line) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      // Escaping ">" also breaks up "-->", which WebVTT forbids inside cue text.
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// One "TIMES\nLINE\n…" block per cue with text, blocks joined by a blank
// line. `times` gives the timing line, `escape` one text line.
template <class Times, class Escape>
std::string buildBlocks(const std::vector<SubtitleCue>& cues, Times&& times, Escape&& escape) {
  std::string out;
  int64_t n = 0;
  for (const auto& cue : cues) {
    if (!(cue.StartMs < cue.EndMs)) continue;
    auto lines = cueLines(cue.Text);
    if (lines.empty()) continue;
    // Counted after both skips, so SRT numbers run 1, 2, 3 without gaps even when a cue is empty
    // or has no text.
    ++n;
    // A block already ends in a line feed; one more makes the blank line that separates it from
    // the next.
    if (n > 1) out += '\n';
    out += times(n, cue);
    for (const auto& l : lines) {
      out += escape(l);
      out += '\n';
    }
  }
  return out;
}

Result<void> writeWhole(os::Fd fd, const std::string& path, std::string_view text, bool sync) {
  auto written = fs::writeAll(fd, text, path);
  if (written && sync && os::Sync(fd) != 0) written = Fail(fs::osError("sync", path, errno));
  if (os::Close(fd) != 0 && written) written = Fail(fs::osError("close", path, errno));
  return written;
}

}  // namespace

std::vector<SubtitleCue> ClipCues(const model::Clip& clip) {
  std::vector<SubtitleCue> out;
  out.reserve(clip.Segments.size());
  const int64_t clipLen = saturatingSub(clip.EndMs, clip.StartMs);
  // The store keeps cues in time order; a list that is not (a clip read
  // from elsewhere) is written in time order all the same.
  std::vector<model::SubtitleSegment> ordered;
  const std::vector<model::SubtitleSegment>* segs = &clip.Segments;
  if (!model::CuesInOrder(*segs)) {
    ordered = clip.Segments;
    model::SortCues(ordered);
    segs = &ordered;
  }
  for (const auto& seg : *segs) {
    int64_t start = saturatingSub(seg.StartMs, clip.StartMs);
    if (start < 0) start = 0;
    int64_t end = std::min(saturatingSub(seg.EndMs, clip.StartMs), clipLen);
    if (!(start < end)) continue;
    out.push_back({start, end, seg.Text});
  }
  return out;
}

std::vector<SubtitleCue> ScriptCues(const model::Script& script) {
  std::vector<SubtitleCue> out;
  out.reserve(script.Segments.size());
  for (const auto& seg : script.Segments) {
    // Times stay on the source's clock; only a negative start is raised to 0, and a segment that
    // ends at or before its start is then left out.
    const int64_t start = std::max<int64_t>(seg.StartMs, 0);
    if (!(start < seg.EndMs)) continue;
    out.push_back({start, seg.EndMs, seg.Text});
  }
  return out;
}

std::string srtTime(int64_t ms) { return clockTime(ms, ','); }
std::string vttTime(int64_t ms) { return clockTime(ms, '.'); }

// Blank lines are dropped because a blank line ends a cue in SRT and WebVTT, and the rest of the
// text would be read as a new block. Text of only white space gives an empty list, and buildBlocks
// then skips the cue.
std::vector<std::string> cueLines(std::string_view text) {
  const std::string clean = stripControls(text);
  std::vector<std::string> lines;
  size_t pos = 0;
  // pos moves past the break in each round, so the loop ends. It may equal the size once, after a
  // trailing break; that last empty line is dropped as blank.
  while (pos <= clean.size()) {
    size_t brk = clean.find_first_of("\r\n", pos);
    if (brk == std::string::npos) brk = clean.size();
    std::string_view line(clean.data() + pos, brk - pos);
    if (!isBlank(line)) lines.emplace_back(line);
    if (brk < clean.size() && clean[brk] == '\r' && brk + 1 < clean.size() && clean[brk + 1] == '\n') ++brk;
    pos = brk + 1;
  }
  return lines;
}

std::string BuildSRT(const std::vector<SubtitleCue>& cues) {
  return buildBlocks(
      cues,
      [](int64_t n, const SubtitleCue& c) {
        return fmt::format("{}\n{} --> {}\n", n, srtTime(c.StartMs), srtTime(c.EndMs));
      },
      escapeSRT);
}

std::string BuildWebVTT(const std::vector<SubtitleCue>& cues) {
  std::string body = buildBlocks(
      cues, [](int64_t, const SubtitleCue& c) { return fmt::format("{} --> {}\n", vttTime(c.StartMs), vttTime(c.EndMs)); },
      escapeVTT);
  // The header needs a blank line before the first cue; with no cues the header alone is still a
  // valid file.
  return body.empty() ? std::string("WEBVTT\n") : "WEBVTT\n\n" + body;
}

// Meant for reading, not for a player: cues carry no numbers and the text is not escaped.
std::string BuildTimedText(const std::vector<SubtitleCue>& cues) {
  return buildBlocks(
      cues, [](int64_t, const SubtitleCue& c) { return fmt::format("{} - {}\n", vttTime(c.StartMs), vttTime(c.EndMs)); },
      [](const std::string& l) { return l; });
}

std::optional<SubtitleFormat> ParseSubtitleFormat(std::string_view name) {
  // Lowered first, so "SRT" and "srt" choose the same format; the name carries no leading dot,
  // unlike SubtitleExtension's result.
  const std::string n = lowerASCII(name);
  if (n == "srt") return SubtitleFormat::SRT;
  if (n == "vtt") return SubtitleFormat::WebVTT;
  if (n == "txt") return SubtitleFormat::Text;
  return std::nullopt;
}

std::string_view SubtitleExtension(SubtitleFormat format) {
  switch (format) {
    case SubtitleFormat::SRT: return ".srt";
    case SubtitleFormat::WebVTT: return ".vtt";
    case SubtitleFormat::Text: return ".txt";
  }
  return "";
}

std::string BuildSubtitles(const std::vector<SubtitleCue>& cues, SubtitleFormat format) {
  switch (format) {
    case SubtitleFormat::SRT: return BuildSRT(cues);
    case SubtitleFormat::WebVTT: return BuildWebVTT(cues);
    case SubtitleFormat::Text: return BuildTimedText(cues);
  }
  return "";
}

Result<void> WriteSubtitleFile(const std::string& path, std::string_view text) {
  auto wrap = [&](Error e) { return Fail(errors::Wrapf(std::move(e), "renderer: writing subtitles {}: %w", path)); };
  os::Fd fd = os::Open(path, os::kWrite | os::kCreate | os::kTruncate | os::kNoFollow, 0644);
  if (fd < 0) return wrap(fs::osError("open", path, errno));
  if (auto w = writeWhole(fd, path, text, false); !w) return wrap(w.error());
  return {};
}

Result<void> ExportScript(const model::Script& script, SubtitleFormat format, const std::string& path) {
  auto wrap = [&](Error e) { return Fail(errors::Wrapf(std::move(e), "renderer: exporting {}: %w", path)); };
  const std::string text = BuildSubtitles(ScriptCues(script), format);
  // A user's file, not private state: created like any file the user
  // saves (0644 less the umask), never through a link left at its name.
  const std::string tmp = fs::join(fs::dirName(path), "." + fs::baseName(path) + "." + newID() + ".tmp");
  os::Fd fd = os::Open(tmp, os::kWrite | os::kCreate | os::kExclusive | os::kNoFollow, 0644);
  if (fd < 0) return wrap(fs::osError("open", tmp, errno));
  if (auto w = writeWhole(fd, tmp, text, true); !w) {
    os::Remove(tmp);
    return wrap(w.error());
  }
  if (os::Rename(tmp, path) != 0) {
    const int e = errno;
    os::Remove(tmp);
    return wrap(fs::osError("rename", path, e));
  }
  return {};
}

}  // namespace tavrel::render
