// The command line of the windowless commands:
//
//   tavrel batch [options] VIDEO... --out DIR
//   tavrel render DIR
//   tavrel export DIR --srt|--vtt|--txt [--out FILE]
//
// Parsing only checks the words; ApplySettings turns the project options
// into a project's settings (reading the style file, checking the banner).
// A password is never an argument: "--password" is refused by name.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "model/model.hpp"

namespace tavrel::cli {

enum class Output { Auto, JSON };

struct Options {
  std::string command;              // "batch", "render" or "export"
  bool help = false;                // "--help" / "-h": print the usage and stop

  // batch
  std::vector<std::string> videos;
  std::string out;                  // batch: the folder of project folders; export: the file
  std::string user;                 // "--user NAME": password from standard input
  std::string translate;            // "--translate LANG"
  std::optional<double> target;     // "--target SECONDS"
  std::string banner;               // "--banner IMAGE"
  std::string font;                 // "--font FAMILY"
  std::optional<int64_t> size;      // "--size PX"
  std::optional<std::pair<double, double>> position;  // "--position X,Y" (percent)
  std::string styleFile;            // "--style FILE": the project's subtitle style JSON
  bool failFast = false;            // "--fail-fast"

  // render, export
  std::string dir;
  bool srt = false, vtt = false, txt = false;  // export formats

  // all
  Output output = Output::Auto;     // "--json": one JSON object per event
  std::string logFile;              // "--log FILE": the process log (else warnings on stderr)
};

// The first argument names one of the commands.
bool IsCommand(std::string_view word);

// `args` starts with the command. Errors are the "tavrel: ..." texts shown
// to the user before the usage line.
Result<Options> ParseOptions(const std::vector<std::string>& args);

// The settings of a new project for `video` in `dir`: the blank project's,
// named after the video, with the options applied. Relative paths are made
// absolute against the working folder (a cluster task's differs from the
// submitter's, and the project keeps the paths it is given).
Result<model::ProjectData> ProjectSettings(const Options& o, const std::string& video, const std::string& dir);

std::string Usage();

// `path` made absolute against the working folder and normalized, UTF-8 in
// and out (std::filesystem's narrow form is the ANSI code page on
// Windows, where a name outside it would be garbled).
Result<std::string> AbsolutePath(const std::string& path);
// The file name of `path` without its last extension, UTF-8.
std::string Stem(const std::string& path);

}  // namespace tavrel::cli
