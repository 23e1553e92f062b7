#include "toolchain/fixture.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace tavrel::toolchain::testing {

std::string toolScriptText(const std::string& name, const std::string& runLog, const ToolOptions& o) {
  std::string s = "#!/bin/sh\n";
  // Logging comes before the case, so -version and -hide_banner runs count as starts too. The
  // shell expands $0 and $*, but runLog is fixed here in single quotes and must not contain one.
  s += "echo \"$0 $*\" >> '" + runLog + "'\n";
  s += "case \"$1\" in\n";
  s += "  -version) echo '" + name + " " + o.banner + "'; echo 'built with a test'; exit " +
       std::to_string(o.versionExit) + ";;\n";
  s += "  -hide_banner) echo 'Filters:'; echo ' ... blend             VV->V      Blend two frames';\n";
  if (o.assFilter) s += "    echo ' ... ass               V->V       Render ASS subtitles';\n";
  s += "    exit 0;;\n";
  s += "esac\n";
  // exec replaces the shell, so the caller sees the real tool's exit status, and "$@" keeps
  // arguments with spaces whole.
  s += o.realTool.empty() ? "exit 0\n" : "exec '" + o.realTool + "' \"$@\"\n";
  return s;
}

std::string toolScript(const std::string& dir, const std::string& name, const std::string& runLog,
                       const ToolOptions& opts) {
  const std::string path = fs::join(dir, name);
  writeFile(path, toolScriptText(name, runLog, opts));
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec, ec);
  return path;
}

int runCount(const std::string& runLog) {
  std::ifstream in(runLog);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

namespace {

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string rawDeflate(const std::string& data) {
  z_stream z{};
  // Window bits of -15 give raw deflate without the zlib header and trailer, the form a ZIP entry
  // holds.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the worst case for one Z_FINISH call, so no loop is needed; total_out then
  // trims the spare bytes.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string makeZip(const std::vector<ZipEntry>& entries) {
  std::string body, central;
  for (const auto& e : entries) {
    const std::string comp = e.deflate ? rawDeflate(e.data) : e.data;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const uint32_t usize = static_cast<uint32_t>(e.declared >= 0 ? e.declared : int64_t(e.data.size()));
    // Read before the local header is appended: the first entry gets 0, the next one the end of
    // the first entry's data.
    const uint32_t offset = static_cast<uint32_t>(body.size());
    const unsigned method = e.deflate ? 8 : 0;
    const unsigned date = (1 << 5) | 1;  // 1980-01-01
    const unsigned flags = e.utf8 ? 0x800 : 0;
    put32(body, 0x04034b50);
    put16(body, 20);
    put16(body, flags);
    put16(body, method);
    put16(body, 0);
    put16(body, date);
    put32(body, crc);
    put32(body, static_cast<uint32_t>(comp.size()));
    put32(body, usize);
    put16(body, static_cast<unsigned>(e.name.size()));
    put16(body, 0);
    body += e.name;
    body += comp;

    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 20);  // made on Unix: the mode bits count
    put16(central, 20);
    put16(central, flags);
    put16(central, method);
    put16(central, 0);
    put16(central, date);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(comp.size()));
    put32(central, usize);
    put16(central, static_cast<unsigned>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The Unix mode sits in the upper 16 bits, so 0120777 makes the entry a symbolic link.
    put32(central, static_cast<uint32_t>(e.mode) << 16);
    put32(central, offset);
    central += e.name;
  }
  std::string out = body + central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<unsigned>(entries.size()));
  put16(out, static_cast<unsigned>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, static_cast<uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

LogCapture::LogCapture() {
  log::SetOutput([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

// Runs before the members are destroyed, so the callback that uses them through this is replaced
// while they still exist.
LogCapture::~LogCapture() { log::SetOutput(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& l : lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

void backdate(const std::string& path, int seconds) {
  std::error_code ec;
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds), ec);
  ASSERT_FALSE(ec) << ec.message();
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(std::u8string(dir.begin(), dir.end())), ec)) {
    const std::u8string n = e.path().filename().u8string();
    names.emplace_back(n.begin(), n.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavrel::toolchain::testing
