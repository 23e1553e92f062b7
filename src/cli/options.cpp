#include "cli/options.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <set>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"

namespace tavrel::cli {
namespace {

namespace stdfs = std::filesystem;

Error usageError(std::string_view text) { return errors::New("tavrel: " + std::string(text)); }

// The whole text must be a finite number: "50px" stops from_chars before the end, "inf" parses but
// fails isfinite, and an empty text is an error. from_chars skips no leading spaces and takes no
// "+".
Result<double> number(std::string_view opt, std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) {
    return Fail(usageError(fmt::format("{} needs a number, not {:?}", opt, std::string(text))));
  }
  return v;
}

stdfs::path utf8Path(const std::string& s) { return stdfs::path(std::u8string(s.begin(), s.end())); }

std::string utf8Text(const stdfs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

Result<std::string> absolute(const std::string& path) {
  std::error_code ec;
  auto abs = stdfs::absolute(utf8Path(path), ec);
  if (ec) return Fail(usageError(fmt::format("resolving {}: {}", path, ec.message())));
  return utf8Text(abs.lexically_normal());
}

// An option that takes a value must be listed here as well as handled in ParseOptions; otherwise
// the word after it would be read as a positional argument.
const std::set<std::string, std::less<>> valueOptions = {"--out",  "--user", "--translate", "--target", "--banner",
                                                         "--font", "--size", "--position",  "--style",  "--log"};
// Options refused for render and export, except that export has its own use for --out.
const std::set<std::string, std::less<>> batchOnly = {"--out",  "--translate", "--target", "--banner",
                                                      "--font", "--size",      "--position", "--style", "--fail-fast"};

}  // namespace

// ParseOptions treats every command other than batch as taking exactly one project folder, so a
// new name here gets that rule too.
bool IsCommand(std::string_view word) { return word == "batch" || word == "render" || word == "export"; }

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  if (args.empty() || !IsCommand(args[0])) return Fail(usageError("unknown command"));
  o.command = args[0];
  std::vector<std::string> positional;
  bool optionsDone = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsDone || a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      o.help = true;
      return o;
    }
    std::string name = a, value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    // "-pSECRET" is a password glued to its option, as other programs take it.
    if (name == "--password" || (name.rfind("-p", 0) == 0 && name.rfind("--", 0) != 0)) {
      return Fail(usageError("a password is never given as an argument; use --user NAME and type it or pipe it "
                             "to standard input"));
    }
    if (batchOnly.contains(name) && o.command != "batch" && !(name == "--out" && o.command == "export")) {
      return Fail(usageError(fmt::format("{} is an option of tavrel batch", name)));
    }
    if (valueOptions.contains(name)) {
      if (!hasValue) {
        if (i + 1 >= args.size()) return Fail(usageError(fmt::format("{} needs a value", name)));
        value = args[++i];
      }
    } else if (hasValue) {
      return Fail(usageError(fmt::format("{} takes no value", name)));
    }

    if (name == "--out") {
      o.out = value;
    } else if (name == "--user") {
      o.user = std::string(trimSpace(value));
      if (o.user.empty()) return Fail(usageError("--user needs a user name"));
    } else if (name == "--translate") {
      if (!model::IsTranslateTarget(value)) {
        std::string codes;
        for (const auto& t : model::TranslateTargets()) codes += (codes.empty() ? "" : ", ") + t.Code;
        return Fail(usageError(fmt::format("--translate: unknown language {:?} (one of {})", value, codes)));
      }
      o.translate = value;
    } else if (name == "--target") {
      double v = TRY(number(name, value));
      if (v <= 0) return Fail(usageError("--target needs a length in seconds above 0"));
      o.target = v;
    } else if (name == "--banner") {
      o.banner = value;
    } else if (name == "--font") {
      if (std::string(trimSpace(value)).empty()) return Fail(usageError("--font needs a font family"));
      o.font = value;
    } else if (name == "--size") {
      double v = TRY(number(name, value));
      if (v < 1 || v != std::floor(v) || v > 1000) return Fail(usageError("--size needs whole pixels from 1 to 1000"));
      o.size = static_cast<int64_t>(v);
    } else if (name == "--position") {
      auto comma = value.find(',');
      if (comma == std::string::npos) return Fail(usageError("--position needs X,Y in percent, such as 50,80"));
      double x = TRY(number(name, std::string(trimSpace(value.substr(0, comma)))));
      double y = TRY(number(name, std::string(trimSpace(value.substr(comma + 1)))));
      if (x < 0 || x > 100 || y < 0 || y > 100) return Fail(usageError("--position needs X and Y from 0 to 100"));
      o.position = {x, y};
    } else if (name == "--style") {
      o.styleFile = value;
    } else if (name == "--log") {
      o.logFile = value;
    } else if (name == "--json") {
      o.output = Output::JSON;
    } else if (name == "--fail-fast") {
      o.failFast = true;
    } else if ((name == "--srt" || name == "--vtt" || name == "--txt") && o.command == "export") {
      (name == "--srt" ? o.srt : name == "--vtt" ? o.vtt : o.txt) = true;
    } else {
      // Only the option's name: what follows a single-dash letter may be a
      // value glued to it (a password, say), and is never echoed.
      const std::string shown = name.rfind("--", 0) == 0 || name.size() <= 2 ? name : name.substr(0, 2);
      return Fail(usageError(fmt::format("unknown option {}", shown)));
    }
  }

  if (o.command == "batch") {
    if (positional.empty()) return Fail(usageError("batch needs at least one video"));
    if (o.out.empty()) return Fail(usageError("batch needs --out DIR"));
    o.videos = std::move(positional);
  } else {
    if (positional.size() != 1) return Fail(usageError(fmt::format("{} needs exactly one project folder", o.command)));
    o.dir = positional[0];
    if (o.command == "export" && int(o.srt) + int(o.vtt) + int(o.txt) != 1)
      return Fail(usageError("export needs one of --srt, --vtt or --txt"));
  }
  return o;
}

Result<model::ProjectData> ProjectSettings(const Options& o, const std::string& video, const std::string& dir) {
  model::ProjectData p = model::DefaultProject(dir);
  p.VideoPath = TRY(absolute(video));
  p.Name = Stem(p.VideoPath);
  if (p.Name.empty()) p.Name = fs::baseName(p.VideoPath);
  if (o.target) p.TargetTimeSec = *o.target;
  p.TranslateTo = o.translate;
  if (!o.styleFile.empty()) {
    auto text = fs::readFile(o.styleFile);
    if (!text) return Fail(usageError(fmt::format("--style: {}", text.error().message())));
    auto style = json::Unmarshal<model::SubtitleStyle>(*text);
    if (!style) return Fail(usageError(fmt::format("--style {}: {}", o.styleFile, style.error().message())));
    // Keys the file leaves out keep the blank project's values.
    model::SubtitleStyle merged = p.Subtitle;
    auto parsed = json::Parse(*text);
    if (!parsed || !parsed->isObject()) return Fail(usageError(fmt::format("--style {}: not a JSON object", o.styleFile)));
    for (const auto& [key, _] : parsed->asObject()) {
      if (key == "fontFamily") merged.FontFamily = style->FontFamily;
      else if (key == "fontSizePx") merged.FontSizePx = style->FontSizePx;
      else if (key == "colorHex") merged.ColorHex = style->ColorHex;
      else if (key == "outlineHex") merged.OutlineHex = style->OutlineHex;
      else if (key == "xPct") merged.XPct = style->XPct;
      else if (key == "yPct") merged.YPct = style->YPct;
      else if (key == "anchor") merged.Anchor = style->Anchor;
      else if (key == "marginPx") merged.MarginPx = style->MarginPx;
    }
    p.Subtitle = merged;
  }
  if (!o.font.empty()) p.Subtitle.FontFamily = o.font;
  if (o.size) p.Subtitle.FontSizePx = *o.size;
  if (o.position) {
    p.Subtitle.XPct = o.position->first;
    p.Subtitle.YPct = o.position->second;
  }
  if (!o.banner.empty()) {
    p.Banner.ImagePath = TRY(absolute(o.banner));
    if (!fs::exists(p.Banner.ImagePath) || fs::isDir(p.Banner.ImagePath)) {
      return Fail(usageError(fmt::format("--banner: no image file at {}", p.Banner.ImagePath)));
    }
  }
  return p;
}

std::string Usage() {
  return R"(usage:
  tavrel batch [options] VIDEO... --out DIR
      one project folder per video under DIR, from extraction to rendered clips
        --user NAME        sign in as NAME, password read from standard input
                           (without it: the login stored by the window)
        --translate LANG   translate the script (a language code); when the
                           service translates none of its lines, that video
                           fails before rendering and its folder keeps the
                           untranslated script (tavrel render DIR renders it)
        --target SECONDS   target clip length (default 60)
        --banner IMAGE     banner image over the clips
        --font FAMILY      subtitle font
        --size PX          subtitle font size
        --position X,Y     subtitle position in percent of the frame
        --style FILE       subtitle style as the project's style JSON
        --fail-fast        stop after the first video that fails
  tavrel render [--user NAME] DIR
                           render the stale or failed clips of a project folder
                           (a folder without a current script is extracted first)
  tavrel export DIR --srt|--vtt|--txt [--out FILE]
                           write the stored transcript with the clips' cue edits
                           (source times) as SRT, WebVTT or text with times
                           (default DIR/transcript.EXT)
options of every command:
        --json             one JSON object per event, a summary at the end
        --log FILE         append the program log to FILE
exit status: 0 every clip rendered, 1 something failed, 2 bad usage or no
sign-in or no FFmpeg, 130 interrupted (the project is saved and resumes)
)";
}

Result<std::string> AbsolutePath(const std::string& path) { return absolute(path); }

std::string Stem(const std::string& path) { return utf8Text(utf8Path(path).stem()); }

}  // namespace tavrel::cli
