#include "shell/assets.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace tavrel::shell {

// Provided by the generated embedded_assets.cpp.
struct RawAsset {
  const char* path;
  const char* begin;
  const char* end;
  const char* gzipBegin;  // nullptr when the file has no gzip form
  const char* gzipEnd;
  const char* brotliBegin;  // nullptr when the file has no Brotli form
  const char* brotliEnd;
};
extern const RawAsset kRawAssets[];
extern const size_t kRawAssetCount;
extern const char* const kIconBegin;
extern const char* const kIconEnd;


std::string_view assetContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "/v1.2/readme" counts as having no
  // extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  std::string ext(path.substr(dot));
  // The table holds lower-case extensions only, so "APP.JS" is looked up as ".js". Taking unsigned
  // char matters because tolower is undefined for negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto& [e, t] : table)
    if (e == ext) return t;
  return "application/octet-stream";
}

const std::vector<bridge::Asset>& EmbeddedAssets() {
  static const std::vector<bridge::Asset> assets = [] {
    std::vector<bridge::Asset> out;
    for (size_t i = 0; i < kRawAssetCount; ++i) {
      const RawAsset& r = kRawAssets[i];
      auto bytes = [](const char* begin, const char* end) {
        return begin ? std::string_view(begin, static_cast<size_t>(end - begin)) : std::string_view();
      };
      out.push_back(bridge::Asset{r.path, assetContentType(r.path), bytes(r.begin, r.end), bytes(r.gzipBegin, r.gzipEnd),
                          bytes(r.brotliBegin, r.brotliEnd)});
    }
    return out;
  }();
  return assets;
}

std::string_view EmbeddedIcon() { return std::string_view(kIconBegin, static_cast<size_t>(kIconEnd - kIconBegin)); }

}  // namespace tavrel::shell
