// Subtitle files for people and other programs: SubRip (.srt) and WebVTT
// (.vtt) beside every rendered clip, and the whole script as SRT, WebVTT
// or plain text with times.
//
//   ClipCues / ScriptCues   the cues a file holds (clip-relative / source times)
//   BuildSRT / BuildWebVTT / BuildTimedText   one format's text
//   WriteSubtitleFile       a file as the renderer's work folder wants it
//   ExportScript            the whole script to a path, written atomically
//
// Every format is UTF-8 without a byte order mark with LF line ends; cues
// are separated by one blank line. Cue texts lose their control characters
// as the ASS writer's texts do (stripControls), keep their line breaks but
// no blank or white-space-only line (a blank line would end the cue early),
// and are escaped for their format so that no text can open a tag, name an
// entity or read as a timing line:
//   SRT     has no escapes: a WORD JOINER (U+2060, invisible) follows every
//           "<", every "&" that could start an entity, and sits inside "-->"
//   WebVTT  "&", "<" and ">" as "&amp;", "&lt;" and "&gt;"
//   text    as it is
// A cue with no text left is left out (readers drop such cues, so counts
// would no longer agree), as is a cue of zero or negative length.
//
// Thread safety: every function is free of shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"

namespace tavrel::render {

struct SubtitleCue {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Text;  // as stored; the builders clean and escape it
  bool operator==(const SubtitleCue&) const = default;
};

// The cues of `clip` exactly as the burned-in script times them, in time
// order (by source start; equal starts as stored): relative to the clip's
// start, cut to [0, clip length]; cues that are then empty or reversed are
// left out. The ASS writer takes its dialogue lines from here.
std::vector<SubtitleCue> ClipCues(const model::Clip& clip);
// The script's cues in source time, in stored order; negative starts become
// 0 and cues of zero or negative length are left out.
std::vector<SubtitleCue> ScriptCues(const model::Script& script);

// "HH:MM:SS,mmm" / "HH:MM:SS.mmm"; hours take more digits past 99, negative
// times are 0.
std::string srtTime(int64_t ms);
std::string vttTime(int64_t ms);

// A cue's text as the lines a subtitle file shows: controls dropped, CR LF
// and CR as LF, blank lines dropped. Empty when nothing is left.
std::vector<std::string> cueLines(std::string_view text);

// Numbered from 1 over the cues actually written. No cues: "".
std::string BuildSRT(const std::vector<SubtitleCue>& cues);
// "WEBVTT", a blank line, then the cues. No cues: "WEBVTT\n".
std::string BuildWebVTT(const std::vector<SubtitleCue>& cues);
// "HH:MM:SS.mmm - HH:MM:SS.mmm" over the cue's lines, per cue.
std::string BuildTimedText(const std::vector<SubtitleCue>& cues);

enum class SubtitleFormat { SRT, WebVTT, Text };

// "srt", "vtt" and "txt" (ASCII case ignored); nullopt otherwise.
std::optional<SubtitleFormat> ParseSubtitleFormat(std::string_view name);
// ".srt", ".vtt", ".txt".
std::string_view SubtitleExtension(SubtitleFormat format);
std::string BuildSubtitles(const std::vector<SubtitleCue>& cues, SubtitleFormat format);

// Writes `text` to `path` (created or truncated, mode 0644 less the umask).
// For files in a private work folder, which promotion renames into place.
// Fails with "renderer: writing subtitles PATH: CAUSE".
Result<void> WriteSubtitleFile(const std::string& path, std::string_view text);

// Writes the whole `script` (source times) in `format` to `path`
// atomically: a temporary file beside it, flushed and renamed over it, so
// an existing file at `path` is either replaced whole or left as it was.
// The folder must exist. Fails with "renderer: exporting PATH: CAUSE".
Result<void> ExportScript(const model::Script& script, SubtitleFormat format, const std::string& path);

}  // namespace tavrel::render
