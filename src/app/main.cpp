#include <cstdio>
#include <cstring>

#include "base/log.hpp"

#ifndef TAVREL_VERSION
#define TAVREL_VERSION "0.0.0"
#endif

namespace {
constexpr const char* appVersion = TAVREL_VERSION;
}

int main(int argc, char** argv) {
  // "--version" alone prints the version; beside other arguments it is an
  // ordinary argument and the program starts normally.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", appVersion);
    return 0;
  }
  tavrel::log::Info("app: starting", {{"version", appVersion}});
  return 0;
}
