// Small text helpers shared by every module.
#pragma once

#include <string_view>

namespace tavrel {

// `s` without leading and trailing ASCII white space.
inline std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace tavrel
