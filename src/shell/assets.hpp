// The page embedded in the executable: the files of the built page (or of
// the placeholder when the page was not built), and the window icon.
#pragma once

#include <string_view>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/encoding.hpp"

namespace tavrel::shell {

// Every embedded file, "/index.html" among them, with its content type.
const std::vector<bridge::Asset>& EmbeddedAssets();

// The application icon: a 1254×1254 RGBA PNG.
std::string_view EmbeddedIcon();

// The content type served for an embedded file name ("text/javascript;
// charset=utf-8" for "app.js"); "application/octet-stream" when unknown.
std::string_view assetContentType(std::string_view path);

}  // namespace tavrel::shell
