// The numeric address forms, the same call on every platform (Winsock
// names it as POSIX does).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

#include "os/socket.hpp"

namespace tavrel::os {

bool ParseIPv4(const std::string& text, std::array<uint8_t, 4>* out) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  std::memcpy(out->data(), &a.s_addr, 4);  // network order: the first octet first
  return true;
}

bool ParseIPv6(const std::string& text, std::array<uint8_t, 16>* out) {
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  std::memcpy(out->data(), a.s6_addr, 16);
  return true;
}

}  // namespace tavrel::os
