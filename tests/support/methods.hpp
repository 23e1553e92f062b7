// Looking up one bound bridge method by name, for suites that call a
// service's methods directly.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.hpp"

namespace tavrel::testsupport {

// The method called `name`; a missing one fails the test and throws, so
// the test ends there.
inline const bridge::Method& findMethod(const std::vector<bridge::Method>& ms, std::string_view name) {
  for (const auto& m : ms) {
    if (m.name == name) return m;
  }
  ADD_FAILURE() << "no method " << name;
  throw std::runtime_error("no method " + std::string(name));
}

}  // namespace tavrel::testsupport
