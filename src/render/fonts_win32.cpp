// Fonts of the Windows build: the program ships a folder "fonts" beside
// its executable, holding one face of each family the page offers or its
// free stand-in, and hands it to the ass filter. Families are resolved
// against that folder, so a render looks the same on every machine: the
// system's own fonts (DirectWrite) are asked only for a family the folder
// cannot stand in for.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "os/system.hpp"
#include "render/ass.hpp"

namespace tavrel::render {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The families of the shipped folder (src/render/CMakeLists.txt copies
// their files), and the stand-in for each other family the page offers.
constexpr std::string_view kShipped[] = {"Inter", "Liberation Sans", "DejaVu Serif", "DejaVu Sans Mono"};
constexpr std::pair<std::string_view, std::string_view> kStandIns[] = {
    {"Arial", "Liberation Sans"},
    {"Helvetica", "Liberation Sans"},
    {"Georgia", "DejaVu Serif"},
    {"Menlo", "DejaVu Sans Mono"},
};

std::string exeFolderFonts() {
  std::string exe;
  if (os::ExecutablePath(&exe) != 0 || exe.empty()) return {};
  const std::filesystem::path folder =
      std::filesystem::path(std::u8string(exe.begin(), exe.end())).parent_path() / "fonts";
  const std::u8string text = folder.lexically_normal().u8string();
  std::string dir(text.begin(), text.end());
  if (!fs::isDir(dir)) return {};
  // ffmpeg reads "/" as a separator on Windows too; the value is escaped
  // for the filter graph either way.
  std::replace(dir.begin(), dir.end(), '\\', '/');
  return dir;
}

}  // namespace

std::string subtitleFontsDir() {
  static const std::string dir = exeFolderFonts();
  return dir;
}

void forgetFontAnswers() {}

ResolvedStyle resolveStyle(const Context&, const model::SubtitleStyle& style) {
  std::string font = styleFont(style);
  bool fallback = false;
  if (!subtitleFontsDir().empty()) {
    const bool shipped = std::ranges::any_of(kShipped, [&](std::string_view f) { return equalFold(f, font); });
    if (shipped) {
      for (std::string_view f : kShipped)
        if (equalFold(f, font)) font = std::string(f);
    } else {
      for (const auto& [asked, standIn] : kStandIns) {
        if (equalFold(asked, font)) {
          font = std::string(standIn);
          fallback = true;
          break;
        }
      }
    }
  }
  ResolvedStyle r{style, fallback};
  r.Style.FontFamily = font;
  r.Style.FontSizePx = styleFontSize(style);
  return r;
}

}  // namespace tavrel::render
