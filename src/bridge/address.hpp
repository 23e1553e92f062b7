// The bridge's own loopback address, for the program and for the tools and
// tests that reach the bridge of a program they started.
#pragma once

#include <string>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "os/system.hpp"

namespace tavrel::bridge {

// An address in 127.0.0.0/8 outside 127.0.0.0/16, the same for a user on
// every start (the page keeps its stored data under its origin) and never
// 127.0.0.1: a page served by another program on 127.0.0.1 is then
// another site, so it can neither set the bridge's cookies nor have them
// sent with its requests. Derived from the user, not drawn at each start;
// another user's bridge on the machine is another site as well.
inline std::string OwnLoopbackAddress() {
  const std::string h = Sha256Hex("tavrel bridge address " + std::to_string(os::UserId()));
  auto byte = [&](size_t i) { return static_cast<unsigned>(std::stoul(h.substr(2 * i, 2), nullptr, 16)); };
  return fmt::format("127.{}.{}.{}", 1 + byte(0) % 254, byte(1), 1 + byte(2) % 254);
}

}  // namespace tavrel::bridge
