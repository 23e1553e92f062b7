// The process logger: one text line per record on standard output,
//   time=2026-12-20T01:30:00.123Z level=INFO msg="store: wrote" path=/p bytes=12
// Minimum level Info; Debug records are dropped. Values with blanks, quotes,
// '=' or control characters are double-quoted and escaped.
//
//   log::Info("store: wrote", {{"path", path}, {"bytes", n}});
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace tavrel::log {

enum class Level { Debug, Info, Warn, Error };

struct Attr {
  template <class T>
  Attr(std::string k, const T& v) : key(std::move(k)), value(fmt::format("{}", v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  std::string key;
  std::string value;
};

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Write(Level::Debug, msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Write(Level::Info, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Write(Level::Warn, msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Write(Level::Error, msg, attrs); }

// Formats one record without the time field (exposed for tests).
std::string FormatRecord(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

// Replaces the output (standard output by default); an empty function
// restores it. Tests use it to read what was logged.
void SetOutput(std::function<void(std::string_view line)> out);

}  // namespace tavrel::log
