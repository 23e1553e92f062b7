#include "base/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/strings.hpp"

namespace tavrel::log {
namespace {

std::mutex outMu;
std::function<void(std::string_view)> output;

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  // Unsigned, so UTF-8 bytes from 0x80 up compare above the blank and need no quotes; a negative
  // char would pass as a control character.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (!needsQuote(v)) {
    out += v;
    return;
  }
  out += quote(v);
}

std::string nowText() {
  auto now = std::chrono::system_clock::now();
  // The civil date in UTC from the clock alone (no C library call, the
  // same on every platform).
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

}  // namespace

std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = "level=";
  line += levelName(level);
  line += " msg=";
  appendValue(line, msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    appendValue(line, a.value);
  }
  return line;
}

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::Info) return;
  std::string line = "time=" + nowText() + " " + FormatRecord(level, msg, attrs) + "\n";
  // Held while output runs, so that function must not log or call SetOutput itself.
  std::lock_guard lock(outMu);
  if (output) {
    output(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void SetOutput(std::function<void(std::string_view line)> out) {
  std::lock_guard lock(outMu);
  output = std::move(out);
}

}  // namespace tavrel::log
