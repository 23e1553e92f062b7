// Windows suites: the Windows ffmpeg.exe and ffprobe.exe are found on the
// search path by their names, as the Linux suites find /usr/bin/ffmpeg.
#include <stdlib.h>

#include <string>

namespace {

const bool toolsOnPath = [] {
  std::string path = std::string(TAVREL_TEST_FFMPEG_DIR) + ";" + TAVREL_TEST_FFPROBE_DIR;
  if (const char* old = std::getenv("PATH")) path += std::string(";") + old;
  return ::_putenv_s("PATH", path.c_str()) == 0;
}();

}  // namespace
