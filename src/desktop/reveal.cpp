#include <filesystem>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/fs.hpp"
#include "base/hint.hpp"
#include "base/process.hpp"
#include "desktop/desktop.hpp"

namespace tavrel::desktop {
namespace {

constexpr std::string_view kService = "org.freedesktop.FileManager1";
constexpr std::string_view kObject = "/org/freedesktop/FileManager1";
constexpr std::string_view kMethod = "org.freedesktop.FileManager1.ShowItems";

// A file URI whose path has every byte outside [A-Za-z0-9-._~/]
// percent-encoded, so that it holds no quote, comma or blank that the bus
// tools would read as syntax.
std::string fileURI(std::string_view absPath) {
  std::string out = "file://";
  for (unsigned char c : absPath) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string absolutePath(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  return cleanPath(ec ? path : abs.string());
}

// The path of a program on the search path, or empty.
std::string findProgram(std::string_view name) {
  auto found = process::LookPath(name);
  return found ? *found : std::string();
}

}  // namespace

std::vector<std::vector<std::string>> RevealCommands(const std::string& path) {
  const std::string abs = absolutePath(path);
  const std::string uri = fileURI(abs);
  std::vector<std::vector<std::string>> cmds;
  if (auto gdbus = findProgram("gdbus"); !gdbus.empty()) {
    cmds.push_back({gdbus, "call", "--session", "--dest", std::string(kService), "--object-path",
                    std::string(kObject), "--method", std::string(kMethod), "['" + uri + "']", "''"});
  } else if (auto send = findProgram("dbus-send"); !send.empty()) {
    cmds.push_back({send, "--session", "--print-reply", "--type=method_call", "--dest=" + std::string(kService),
                    std::string(kObject), std::string(kMethod), "array:string:" + uri, "string:"});
  }
  std::string opener = findProgram("xdg-open");
  cmds.push_back({opener.empty() ? std::string("xdg-open") : opener, fs::dirName(abs)});
  return cmds;
}

std::vector<std::string> RevealCommand(const std::string& path) { return RevealCommands(path).front(); }

Result<void> Reveal(const std::string& path, const CommandRunner& run) {
  Result<void> last;
  for (const auto& cmd : RevealCommands(path)) {
    last = run(cmd);
    if (last) return last;
  }
  // Neither the file manager's bus call nor the opener worked: the words of
  // the last one ("exit status 3") tell the user nothing they can act on.
  if (errors::Is(last.error(), ErrCanceled) || errors::Is(last.error(), ErrDeadlineExceeded)) return last;
  return Fail(hint::Wrap(hint::NoFileManager, std::move(last).error()));
}

}  // namespace tavrel::desktop
