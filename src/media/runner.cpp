// The process runner, RunError, stderr capture, render progress and MP4.
#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/hint.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "media/internal.hpp"

namespace tavrel::media {

// Adds the captured stderr only when there is some, so an empty capture ends at "(exit 1)" with no
// dangling colon. Err is not part of the text.
std::string RunError::message() const {
  std::string msg = fmt::format("ffmpeg {} failed (exit {})", Stage, ExitCode);
  if (!Stderr.empty()) {
    msg += ": ";
    msg += Stderr;
  }
  return msg;
}

// The message and the cause are copied out before r is moved into the payload: arguments have no
// fixed evaluation order, so reading r inside the same call could see it already emptied.
Error NewRunError(RunError r) {
  std::string msg = r.message();
  std::optional<Error> cause = r.Err;
  return errors::WithPayload(std::move(msg), std::move(r), cause ? &*cause : nullptr);
}

size_t errWriter::Write(std::string_view p) {
  buf.append(p);
  // Drops the oldest bytes, so the end of the output survives: with max 10 and 12 bytes held, the
  // first 2 go. The cut counts bytes and can split a multi-byte character.
  if (buf.size() > max) buf.erase(0, buf.size() - max);
  return p.size();
}

// Strips trailing line breaks only, not spaces. A buffer of nothing but line breaks becomes empty,
// which RunError::message then leaves out.
std::string errWriter::String() const {
  size_t end = buf.find_last_not_of("\r\n");
  return end == std::string::npos ? std::string() : buf.substr(0, end + 1);
}


progressCounter newProgressCounter(int64_t totalMs, ProgressFunc onUpdate) {
  // The last value starts at -1, below the clamped range, so a first report of 0 still passes the
  // check in emit.
  return progressCounter{totalMs, std::move(onUpdate), -1};
}

void progressCounter::emit(double x) {
  x = std::clamp(x, 0.0, 1.0);
  // Progress never goes backwards; an equal value is still reported.
  if (x < last) return;
  last = x;
  if (onUpdate) onUpdate(x);
}

void progressCounter::line(std::string_view text) {
  if (!onUpdate) return;
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view key = text.substr(0, eq);
  std::string_view value = trimSpace(text.substr(eq + 1));
  if (key == "progress") {
    // The end marker reports 1 even if the last time seen fell short of the total.
    if (value == "end") emit(1);
    return;
  }
  if (key != "out_time_us" && key != "out_time_ms") return;
  // Both keys carry microseconds.
  if (!value.empty() && value[0] == '+') value.remove_prefix(1);
  int64_t us = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
  // The whole value must be a number: "N/A" or "12x" is skipped, not reported as 0.
  if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) return;
  int64_t ms = std::max<int64_t>(us, 0) / 1000;
  // With a total of 10000 ms, 2500000 us is 2500 ms and gives 0.25. Without a positive total it
  // stays at 0 until the end marker.
  double frac = totalMs > 0 ? static_cast<double>(ms) / static_cast<double>(totalMs) : 0;
  emit(frac);
}

void frameCounter::line(std::string_view text) {
  if (!text.starts_with("frame=")) return;
  std::string_view value = trimSpace(text.substr(6));
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Holds the latest complete number; a value that does not parse leaves the previous count in
  // place.
  if (!value.empty() && ec == std::errc() && ptr == value.data() + value.size()) frames = n;
}

std::filesystem::path u8Path(std::string_view text) { return std::filesystem::path(std::u8string(text.begin(), text.end())); }

std::string u8Text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool isAbsolutePath(std::string_view path) {
  if (u8Path(path).is_absolute()) return true;
  // A share (\\server\share\...) is absolute on Windows, though
  // libstdc++ does not say so there.
  constexpr bool backslashes = std::filesystem::path::preferred_separator == '\\';
  auto sep = [](char c) { return c == '/' || (backslashes && c == '\\'); };
  return path.size() >= 2 && sep(path[0]) && sep(path[1]);
}

std::optional<std::string> absolutePath(std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(u8Path(path), ec);
  if (ec) return std::nullopt;
  return u8Text(abs.lexically_normal());
}

std::string absoluteExecutable(const std::string& path) {
  if (path.empty()) return path;
  // The platform's own reading of the path: "/" (and on Windows "\\")
  // separates folders; "C:\\x" is absolute on Windows, "\\x" and "C:x" are
  // not.
  const std::filesystem::path p = u8Path(path);
  if (isAbsolutePath(path) || !p.has_parent_path()) return path;
  return absolutePath(path).value_or(path);
}

namespace {

const Error ErrExecutableNotFound = errors::New("ffmpeg: executable not found");

// Starts the tool as `spawn` does: refuses an empty list, and with a working
// folder makes a relative executable absolute first (on a copy).
std::optional<Error> prepare(const std::string& dir, const std::vector<std::string>& args, process::Command* cmd) {
  if (args.empty()) return ErrExecutableNotFound;
  cmd->args = args;
  cmd->dir = dir;
  if (!dir.empty()) cmd->args[0] = absoluteExecutable(cmd->args[0]);
  process::HideConsoleWindow(cmd);
  return std::nullopt;
}

// ffmpeg's own words for a write that found the disk full. It exits 0
// when only the trailer or the last packets could not be written, so the
// words count even then: the output is not whole.
constexpr std::string_view kNoSpace = "No space left on device";
// ffmpeg's words when the output would hold no stream at all: for audio
// extraction, a source without sound (a still image, a silent video).
constexpr std::string_view kNoStream = "does not contain any stream";

// The failure a person can act on, as the tool's words tell it.
Error explained(std::string_view stage, Error err, std::string_view stderrText) {
  if (stderrText.find(kNoSpace) != std::string_view::npos) return hint::Wrap(hint::DiskFull, std::move(err));
  if (stage == StageExtractAudio && stderrText.find(kNoStream) != std::string_view::npos)
    return hint::Wrap(hint::NoAudio, std::move(err));
  return err;
}

Result<void> finish(const Context& ctx, std::string_view stage, const process::Exit& ex,
                    const std::optional<Error>& prepErr) {
  const bool fullDisk = ex.stderrTail.find(kNoSpace) != std::string::npos;
  if (!prepErr && ex.ok() && !fullDisk) return {};
  if (auto err = ctx.Err()) return Fail(*err);
  errWriter tail;
  tail.Write(ex.stderrTail);
  RunError r;
  r.Stage = std::string(stage);
  r.ExitCode = ex.code;
  r.Stderr = tail.String();
  r.Err = prepErr ? prepErr : ex.startErr ? ex.startErr : ex.waitErr;
  const std::string text = r.Stderr;
  // A tool that was never started for another reason than its own file (a
  // working folder that cannot be entered, no pipes left) says why: the
  // bare "failed (exit -1)" would read as a missing tool.
  if (!prepErr && ex.startErr && !process::CannotExecute(*ex.startErr)) {
    const std::string cause = ex.startErr->message();
    return Fail(errors::Wrapf(NewRunError(std::move(r)), "%w: {}", cause));
  }
  return Fail(explained(stage, NewRunError(std::move(r)), text));
}

}  // namespace

Result<void> execRunner::Run(const Context& ctx, std::string_view stage, const std::string& dir,
                             const std::vector<std::string>& args, const LineFunc& onLine) const {
  process::Command cmd;
  auto prepErr = prepare(dir, args, &cmd);
  process::Exit ex;
  // After a failed prepare nothing is started, and finish reports prepErr with the default Exit.
  if (!prepErr) ex = process::RunLines(ctx, cmd, onLine);
  return finish(ctx, stage, ex, prepErr);
}

Result<std::string> execRunner::Output(const Context& ctx, std::string_view stage, const std::string& dir,
                                       const std::vector<std::string>& args) const {
  process::Command cmd;
  auto prepErr = prepare(dir, args, &cmd);
  process::Exit ex;
  std::string out;
  if (!prepErr) ex = process::RunCollect(ctx, cmd, &out);
  TRY(finish(ctx, stage, ex, prepErr));
  // Checked only after the tool itself succeeded; a read error then fails the call, so partial
  // output is not returned as complete.
  if (ex.readErr) return Fail(errors::Wrapf(*ex.readErr, "ffmpeg {}: reading stdout: %w", stage));
  return out;
}

std::shared_ptr<const ProcessRunner> ExecRunner() {
  // Built once on the first call, and shared by every caller.
  static const auto runner = std::make_shared<const execRunner>();
  return runner;
}

MP4::MP4(std::string ffmpegPath, std::string ffprobePath, std::shared_ptr<const ProcessRunner> runner)
    : ffmpegPath_(std::move(ffmpegPath)), ffprobePath_(std::move(ffprobePath)), runner_(std::move(runner)) {}

MP4 NewForPaths(std::string ffmpegPath, std::string ffprobePath) {
  return MP4(std::move(ffmpegPath), std::move(ffprobePath), ExecRunner());
}

}  // namespace tavrel::media
