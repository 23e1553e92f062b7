// The entry of the composition module: compose.cpp, with FFmpeg's libav*
// libraries, built as a shared object beside the program (tavrel-compose.so)
// and loaded on the first preview that composes in-process (base/module.hpp), so that
// starting the program never loads those libraries. composer.cpp wraps it
// in the functions internal.hpp declares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace tavrel::media {

// A decoded picture owned by the module; opaque outside it.
struct modulePicture;

struct composeModule {
  // readKeptPicture; nullptr when the file holds no picture.
  Result<modulePicture*> (*readPicture)(std::string_view nut);
  Result<modulePicture*> (*composeBase)(const modulePicture& source, const std::string& baseGraph);
  Result<std::string> (*composeTail)(const modulePicture& base, const modulePicture* banner,
                                     const std::pair<std::string, std::string>& bannerXY,
                                     const std::string& assPath);
  size_t (*bytes)(const modulePicture& picture);
  void (*freePicture)(modulePicture* picture);
};

}  // namespace tavrel::media

// The module's exported entry.
extern "C" const tavrel::media::composeModule tavrel_compose_module;
